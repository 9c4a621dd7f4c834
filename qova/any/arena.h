// Arena: the memory of one decoded document. The decoder carves every list, map and long text of
// the document from a few large chunks instead of asking the allocator once for each; the chunks
// are given back together, when the last block carved from them is gone, to a small cache on
// the thread that drops it, from which the next document takes them again.
//
// What it costs to keep a piece: a block keeps all the chunks of its arena, so one small member
// kept from a large document holds the whole document's memory until it goes (see DeepCopy in
// variant.h for the way out).
//
// Only one thread carves from an arena, while it is being built; blocks carved from it may then
// be dropped on any thread.
#ifndef QOVA_ANY_ARENA_H_
#define QOVA_ANY_ARENA_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qova::any {

class Arena {
 public:
  // A new arena for a document of about `text_size` bytes of text. It lives until Seal() has
  // been called and every block carved from it is gone.
  static Arena* Create(std::size_t text_size);

  // Room for one block of `bytes`, counted as a block of this arena. Only the building thread.
  void* Allocate(std::size_t bytes) {
    ++carved_;
    return Carve(bytes);
  }
  // Room for bytes that belong to a block already counted (a long text's characters).
  void* AllocateRaw(std::size_t bytes) { return Carve(bytes); }
  // Building is over: from now on the arena goes with its last block (at once if none was
  // carved, or all are gone already).
  void Seal() noexcept;
  // Whole release. A decoded document is a tree in which every block but the root is held once,
  // by its parent, and holds nothing from outside the arena. While that stays so, dropping the
  // root's last handle gives the chunks back at once instead of walking the tree. Copying a
  // handle to any other block of the arena, or reaching into a block's content for change, ends
  // that (for good): the document is then released block by block, as any value is.
  //
  // The root of the document, set by the building thread before Seal().
  void SetRoot(const void* block) noexcept { root_ = block; }
  // The size of the text the document was read from, when `block` is its root; else 0.
  std::size_t TextSizeOfRoot(const void* block) const noexcept {
    return block == root_ ? text_size_ : 0;
  }
  // A handle to `block` was copied.
  void NoteCopied(const void* block) noexcept {
    if (block != root_) NoteChanged();
  }
  // Some block's content was reached for change.
  void NoteChanged() noexcept {
    if (!walk_.load(std::memory_order_relaxed)) walk_.store(true, std::memory_order_relaxed);
  }
  // Whether the last handle to `block` going takes the whole arena with it. The handles' own
  // counts order this after every copy and change made through other handles.
  bool GoesWith(const void* block) const noexcept {
    return block == root_ && sealed_ && !walk_.load(std::memory_order_relaxed);
  }
  // Gives the chunks back, destroying nothing carved from them. Only when GoesWith() said so.
  void DestroyWhole() noexcept;

  // `n` blocks carved from this arena are gone.
  void ReleaseBlocks(std::int64_t n) noexcept {
    if (live_.fetch_sub(n, std::memory_order_acq_rel) == n) Destroy();
  }

  // The bytes of chunks held by all arenas alive in the process, and in the threads' caches.
  static std::size_t BytesHeld() noexcept;
  static std::size_t BytesCached() noexcept;

  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  struct Chunk;  // internal to arena.cc

 private:
  Arena() = default;
  ~Arena() = default;
  // The next `bytes` (rounded up to kAlign) of the current chunk, or of a new one.
  void* Carve(std::size_t bytes) {
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (bytes <= static_cast<std::size_t>(end_ - next_)) {
      void* p = next_;
      next_ += bytes;
      return p;
    }
    return CarveFromNewChunk(bytes);
  }
  void* CarveFromNewChunk(std::size_t bytes);
  void Destroy() noexcept;

  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  // Counts the blocks that are alive, plus kBuilding until Seal().
  static constexpr std::int64_t kBuilding = std::int64_t{1} << 62;
  std::atomic<std::int64_t> live_{kBuilding};
  std::atomic<bool> walk_{false};  // the document must be released block by block
  const void* root_ = nullptr;
  std::size_t text_size_ = 0;
  bool sealed_ = false;
  std::int64_t carved_ = 0;  // blocks carved, added to live_ by Seal()
  Chunk* chunks_ = nullptr;  // the chunk this arena sits in is the last one
  char* next_ = nullptr;
  char* end_ = nullptr;
};

// An arena for the document being decoded in this scope, sealed when the scope ends.
class ArenaScope {
 public:
  explicit ArenaScope(std::size_t text_size) : arena_(Arena::Create(text_size)) {}
  ~ArenaScope() { arena_->Seal(); }
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;
  Arena* get() const noexcept { return arena_; }

 private:
  Arena* const arena_;
};

}  // namespace qova::any

#endif  // QOVA_ANY_ARENA_H_
