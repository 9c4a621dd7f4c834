#include "qova/any/arena.h"

#include <cstdlib>
#include <mutex>
#include <new>

#include "qova/any/handle.h"

#if defined(__SANITIZE_ADDRESS__)
#define QOVA_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QOVA_ARENA_ASAN 1
#endif
#endif
#ifdef QOVA_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace qova::any {

namespace internal {
Arena* PendingArena() noexcept;
void ForgetPending() noexcept;
}  // namespace internal

struct Arena::Chunk {
  Chunk* next;
  std::size_t size;  // bytes, this header included
};

namespace {

constexpr std::size_t kSmallChunk = std::size_t{4} << 10;
constexpr std::size_t kChunk = std::size_t{64} << 10;
// A block larger than this gets a chunk of its own, which is not cached.
constexpr std::size_t kLargestCarved = kChunk / 4;
constexpr std::size_t kAlign = alignof(std::max_align_t);
// What each thread keeps, and what all threads together keep besides, for the next documents.
constexpr int kThreadSmallChunks = 8;
constexpr int kThreadChunks = 4;
constexpr std::size_t kSharedBytes = std::size_t{8} << 20;

std::atomic<std::size_t> bytes_held{0};
std::atomic<std::size_t> bytes_cached{0};

// Under AddressSanitizer a cached chunk is out of bounds, so that a block used after its arena
// went is reported as such rather than read from the chunk's next document.
void Poison(Arena::Chunk* c) noexcept {
#ifdef QOVA_ARENA_ASAN
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(c) + sizeof(Arena::Chunk),
                            c->size - sizeof(Arena::Chunk));
#else
  (void)c;
#endif
}
void Unpoison(Arena::Chunk* c) noexcept {
#ifdef QOVA_ARENA_ASAN
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<char*>(c) + sizeof(Arena::Chunk),
                              c->size - sizeof(Arena::Chunk));
#else
  (void)c;
#endif
}

std::size_t RoundUp(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

struct FreeList {
  Arena::Chunk* head = nullptr;
  int count = 0;
};

}  // namespace

namespace {

// Chunks of the standard size beyond the threads' own, for every thread.
struct SharedCache {
  std::mutex mu;
  FreeList list;
};

SharedCache& Shared() {
  static auto* cache = new SharedCache;  // never destroyed: threads may give chunks back late
  return *cache;
}

struct ThreadCache {
  FreeList small;
  FreeList standard;
  ~ThreadCache();
};

thread_local bool thread_cache_gone = false;

void FreeChunk(Arena::Chunk* c) noexcept {
  bytes_held.fetch_sub(c->size, std::memory_order_relaxed);
  std::free(c);
}

ThreadCache::~ThreadCache() {
  thread_cache_gone = true;
  for (FreeList* l : {&small, &standard}) {
    while (l->head != nullptr) {
      Arena::Chunk* c = l->head;
      l->head = c->next;
      bytes_cached.fetch_sub(c->size, std::memory_order_relaxed);
      Unpoison(c);
      FreeChunk(c);
    }
  }
}

ThreadCache* Cache() {
  if (thread_cache_gone) return nullptr;
  thread_local ThreadCache cache;
  return &cache;
}

Arena::Chunk* NewChunk(std::size_t size) {
  ThreadCache* cache = Cache();
  if (cache != nullptr) {
    FreeList* l = size == kSmallChunk ? &cache->small : size == kChunk ? &cache->standard : nullptr;
    if (l != nullptr && l->head != nullptr) {
      Arena::Chunk* c = l->head;
      l->head = c->next;
      --l->count;
      bytes_cached.fetch_sub(c->size, std::memory_order_relaxed);
      Unpoison(c);
      return c;
    }
  }
  if (size == kChunk) {
    SharedCache& shared = Shared();
    std::lock_guard lock(shared.mu);
    if (shared.list.head != nullptr) {
      Arena::Chunk* c = shared.list.head;
      shared.list.head = c->next;
      --shared.list.count;
      bytes_cached.fetch_sub(c->size, std::memory_order_relaxed);
      Unpoison(c);
      return c;
    }
  }
  void* raw = std::malloc(size);
  if (raw == nullptr) throw std::bad_alloc();
  bytes_held.fetch_add(size, std::memory_order_relaxed);
  auto* c = static_cast<Arena::Chunk*>(raw);
  c->size = size;
  return c;
}

void GiveBack(Arena::Chunk* c) noexcept {
  ThreadCache* cache = Cache();
  if (cache != nullptr) {
    FreeList* l = nullptr;
    if (c->size == kSmallChunk && cache->small.count < kThreadSmallChunks) l = &cache->small;
    if (c->size == kChunk && cache->standard.count < kThreadChunks) l = &cache->standard;
    if (l != nullptr) {
      c->next = l->head;
      l->head = c;
      ++l->count;
      bytes_cached.fetch_add(c->size, std::memory_order_relaxed);
      Poison(c);
      return;
    }
  }
  if (c->size == kChunk) {
    SharedCache& shared = Shared();
    std::lock_guard lock(shared.mu);
    if (static_cast<std::size_t>(shared.list.count) * kChunk < kSharedBytes) {
      c->next = shared.list.head;
      shared.list.head = c;
      ++shared.list.count;
      bytes_cached.fetch_add(c->size, std::memory_order_relaxed);
      Poison(c);
      return;
    }
  }
  FreeChunk(c);
}

}  // namespace

Arena* Arena::Create(std::size_t text_size) {
  const std::size_t size = text_size < 1024 ? kSmallChunk : kChunk;
  Chunk* c = NewChunk(size);
  c->next = nullptr;
  char* const start = reinterpret_cast<char*>(c) + RoundUp(sizeof(Chunk));
  auto* a = new (start) Arena();
  a->text_size_ = text_size;
  a->chunks_ = c;
  a->next_ = start + RoundUp(sizeof(Arena));
  a->end_ = reinterpret_cast<char*>(c) + size;
  return a;
}

void* Arena::CarveFromNewChunk(std::size_t bytes) {
  const std::size_t head = RoundUp(sizeof(Chunk));
  if (bytes > kLargestCarved) {
    // A chunk of its own, put after the current one so that the current one stays in use.
    Chunk* c = NewChunk(head + bytes);
    c->next = chunks_;
    chunks_ = c;
    return reinterpret_cast<char*>(c) + head;
  }
  Chunk* c = NewChunk(kChunk);
  c->next = chunks_;
  chunks_ = c;
  next_ = reinterpret_cast<char*>(c) + head;
  end_ = reinterpret_cast<char*>(c) + kChunk;
  void* p = next_;
  next_ += bytes;
  return p;
}

void Arena::Seal() noexcept {
  // The decoder's own reaching into the blocks while it built them does not count.
  walk_.store(false, std::memory_order_relaxed);
  sealed_ = true;
  if (live_.fetch_add(carved_ - kBuilding, std::memory_order_acq_rel) + carved_ - kBuilding == 0) {
    Destroy();
  }
}

void Arena::Destroy() noexcept {
  Chunk* c = chunks_;
  this->~Arena();  // it sits in the last chunk, which goes last
  while (c != nullptr) {
    Chunk* next = c->next;
    GiveBack(c);
    c = next;
  }
}

void Arena::DestroyWhole() noexcept {
  // Blocks of this arena waiting to be counted off (none, unless the document was changed before)
  // go with it.
  if (internal::PendingArena() == this) internal::ForgetPending();
  Destroy();
}

std::size_t Arena::BytesHeld() noexcept { return bytes_held.load(std::memory_order_relaxed); }
std::size_t Arena::BytesCached() noexcept { return bytes_cached.load(std::memory_order_relaxed); }

namespace internal {

thread_local int destroying = 0;

namespace {

// Blocks of one arena given back inside the destruction of an outer block, not yet counted off.
thread_local Arena* pending_arena = nullptr;
thread_local std::int64_t pending_blocks = 0;

void CountOffPending() noexcept {
  if (pending_arena != nullptr) {
    Arena* const a = pending_arena;
    const std::int64_t n = pending_blocks;
    pending_arena = nullptr;
    pending_blocks = 0;
    a->ReleaseBlocks(n);
  }
}

}  // namespace

Arena* PendingArena() noexcept { return pending_arena; }
void ForgetPending() noexcept {
  pending_arena = nullptr;
  pending_blocks = 0;
}

void FreeBlock(BlockHeader* header) noexcept {
  Arena* const arena = header->arena;
  header->~BlockHeader();
  if (arena == nullptr) {
    ::operator delete(static_cast<void*>(header));
    if (destroying == 0) CountOffPending();
    return;
  }
  // A document is dropped block by block; its arena's count is written once for all of them.
  if (arena != pending_arena) {
    CountOffPending();
    pending_arena = arena;
  }
  ++pending_blocks;
  if (destroying == 0) CountOffPending();
}

}  // namespace internal

}  // namespace qova::any
