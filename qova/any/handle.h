// The storage behind the shared kinds of Variant: Handle, a counted pointer to one block that
// holds its count and its content together, and InlineArray, the element array of lists and
// maps, whose elements can live in that same block.
//
// A Handle is what a List, a StrMap, a ByteString or a Ref is: copying it shares the block, a
// null one is the absent state, and the block goes when the last handle to it goes. The count
// is atomic, so handles to one block may be copied and dropped on any threads.
//
// A block is either an allocation of its own or a piece of an Arena (arena.h), which decoded
// documents use: then its memory goes back to the arena, and the arena's chunks go back to the
// thread's cache when the last block carved from them is gone.
#ifndef QOVA_ANY_HANDLE_H_
#define QOVA_ANY_HANDLE_H_

#include <algorithm>
#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qova/any/arena.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qova::any {

namespace internal {

// The first bytes of every block.
struct BlockHeader {
  std::atomic<std::uint32_t> refs;
  Arena* arena;  // null: the block is an allocation of its own
};

// Room for a block of `bytes`, from `arena` (which may be null: then from the heap).
inline void* AllocateBlock(std::size_t bytes, Arena* arena) {
  if (arena != nullptr) return arena->Allocate(bytes);
  return ::operator new(bytes);
}
// Gives back the memory of a block whose content has been destroyed. Blocks given back while
// the content of another is being destroyed are counted off their arena together, by the
// outermost one.
void FreeBlock(BlockHeader* header) noexcept;
// The number of blocks whose content is being destroyed on this thread.
extern thread_local int destroying;

}  // namespace internal

template <class T>
class Handle {
  using Stored = std::remove_const_t<T>;
  struct Block {
    internal::BlockHeader header;
    Stored value;
  };

 public:
  using element_type = T;

  constexpr Handle() noexcept = default;
  constexpr Handle(std::nullptr_t) noexcept {}  // NOLINT: the absent handle
  Handle(const Handle& o) noexcept : b_(o.b_) {
    if (b_ != nullptr) {
      b_->header.refs.fetch_add(1, std::memory_order_relaxed);
      if (b_->header.arena != nullptr) b_->header.arena->NoteCopied(&b_->header);
    }
  }
  Handle(Handle&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Handle& operator=(const Handle& o) noexcept {
    Handle(o).swap(*this);
    return *this;
  }
  Handle& operator=(Handle&& o) noexcept {
    Handle(std::move(o)).swap(*this);
    return *this;
  }
  ~Handle() {
    if (b_ != nullptr) Drop(b_);
  }

  // A new block holding T(args...).
  template <class... Args>
  static Handle Make(Args&&... args) {
    return MakeWithRoom(
        nullptr, 0, [&](void* place, void*) { new (place) Stored(std::forward<Args>(args)...); });
  }
  // A new block, from `arena` (or the heap when null), with `room` more bytes after the content;
  // construct(place, room_start) must build the content at `place` (and may throw: the block is
  // then given back).
  template <class Construct>
  static Handle MakeWithRoom(Arena* arena, std::size_t room, Construct construct) {
    void* raw = internal::AllocateBlock(sizeof(Block) + room, arena);
    Block* b = static_cast<Block*>(raw);
    new (&b->header) internal::BlockHeader{{1}, arena};
    try {
      construct(static_cast<void*>(&b->value),
                static_cast<void*>(reinterpret_cast<char*>(b) + sizeof(Block)));
    } catch (...) {
      internal::FreeBlock(&b->header);
      throw;
    }
    Handle h;
    h.b_ = b;
    return h;
  }
  // The bytes that MakeWithRoom's `room` must give for `n` objects of U.
  template <class U>
  static constexpr std::size_t RoomFor(std::size_t n) {
    static_assert(alignof(U) <= alignof(Block));
    return n * sizeof(U);
  }

  // The content, for reading and for change. Reaching a decoded document's content this way
  // makes the document go block by block when it goes (Arena, whole release); read() does not.
  T* get() const noexcept {
    if (b_ == nullptr) return nullptr;
    NoteAccess();
    return &b_->value;
  }
  T& operator*() const noexcept {
    NoteAccess();
    return b_->value;
  }
  T* operator->() const noexcept {
    NoteAccess();
    return &b_->value;
  }
  // The content, for reading only; null for the absent handle.
  const T* read() const noexcept { return b_ != nullptr ? &b_->value : nullptr; }
  // Makes this block the root of the document its arena holds (Arena::SetRoot); nothing for a
  // block of its own.
  void MarkArenaRoot() const noexcept {
    if (b_ != nullptr && b_->header.arena != nullptr) b_->header.arena->SetRoot(&b_->header);
  }
  // The size of the text of the decoded document this block is the root of; 0 for any other
  // block (the writer's hint of how long the block's text is).
  std::size_t DecodedTextSize() const noexcept {
    return b_ != nullptr && b_->header.arena != nullptr
               ? b_->header.arena->TextSizeOfRoot(&b_->header)
               : 0;
  }
  explicit operator bool() const noexcept { return b_ != nullptr; }
  // The number of handles to the block (0 for the absent handle); exact only while no other
  // thread copies or drops one.
  long use_count() const noexcept {
    return b_ != nullptr ? static_cast<long>(b_->header.refs.load(std::memory_order_acquire)) : 0;
  }
  // The start of the room that MakeWithRoom gave after the content.
  void* room() const noexcept { return reinterpret_cast<char*>(b_) + sizeof(Block); }
  // The arena the block was carved from; null for the absent handle and for a block of its own.
  Arena* arena() const noexcept { return b_ != nullptr ? b_->header.arena : nullptr; }
  void reset() noexcept { Handle().swap(*this); }
  void swap(Handle& o) noexcept { std::swap(b_, o.b_); }

  friend bool operator==(const Handle& a, const Handle& b) noexcept { return a.b_ == b.b_; }
  friend bool operator==(const Handle& a, std::nullptr_t) noexcept { return a.b_ == nullptr; }

 private:
  static void Drop(Block* b) noexcept {
    // The last handle need not write the count: nobody else can copy a handle it does not have.
    if (b->header.refs.load(std::memory_order_acquire) != 1 &&
        b->header.refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
    }
    if (b->header.arena != nullptr && b->header.arena->GoesWith(&b->header)) {
      b->header.arena->DestroyWhole();
      return;
    }
    ++internal::destroying;
    b->value.~Stored();
    --internal::destroying;
    internal::FreeBlock(&b->header);
  }

  void NoteAccess() const noexcept {
    if constexpr (!std::is_const_v<T>) {
      if (b_->header.arena != nullptr) b_->header.arena->NoteChanged();
    }
  }

  Block* b_ = nullptr;
};

// Tag for InlineArray's constructor over room that someone else owns.
struct InlineRoom {};

// A growable array, like std::vector, whose first elements may live in room that it does not own
// (the rest of the block of the list or map that holds it): a list decoded or built at its final
// size is then one allocation. Growing past that room moves the elements to an allocation of
// their own. Iterators are pointers.
template <class T>
class InlineArray {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  InlineArray() noexcept = default;
  // Empty, with room for `capacity` elements at `room`, which must outlive the array.
  InlineArray(InlineRoom, void* room, size_type capacity) noexcept
      : data_(static_cast<T*>(room)), cap_(capacity), owned_(false) {}
  InlineArray(std::initializer_list<T> items) : InlineArray(items.begin(), items.end()) {}
  template <std::input_iterator It>
  InlineArray(It first, It last) {
    if constexpr (std::forward_iterator<It>)
      reserve(static_cast<size_type>(std::distance(first, last)));
    for (; first != last; ++first) emplace_back(*first);
  }
  explicit InlineArray(size_type n) { resize(n); }
  InlineArray(size_type n, const T& value) {
    reserve(n);
    for (size_type i = 0; i < n; ++i) emplace_back(value);
  }
  InlineArray(const InlineArray& o) : InlineArray(o.begin(), o.end()) {}
  InlineArray(InlineArray&& o) noexcept { TakeFrom(o); }
  InlineArray& operator=(const InlineArray& o) {
    if (this != &o) {
      InlineArray copy(o);
      clear();
      TakeFrom(copy);
    }
    return *this;
  }
  InlineArray& operator=(InlineArray&& o) noexcept {
    if (this != &o) {
      // The old elements go after `o` is taken, since `o` may live inside one of them.
      InlineArray old;
      old.TakeFrom(*this);
      TakeFrom(o);
    }
    return *this;
  }
  InlineArray& operator=(std::initializer_list<T> items) { return *this = InlineArray(items); }
  ~InlineArray() { Free(); }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_type capacity() const noexcept { return cap_; }
  size_type max_size() const noexcept { return SIZE_MAX / sizeof(T); }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  T& operator[](size_type i) noexcept { return data_[i]; }
  const T& operator[](size_type i) const noexcept { return data_[i]; }
  T& at(size_type i) {
    if (i >= size_) throw std::out_of_range("InlineArray::at");
    return data_[i];
  }
  const T& at(size_type i) const {
    if (i >= size_) throw std::out_of_range("InlineArray::at");
    return data_[i];
  }
  T& front() noexcept { return data_[0]; }
  const T& front() const noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == cap_) return GrowAndAppend(std::forward<Args>(args)...);
    T* p = new (data_ + size_) T(std::forward<Args>(args)...);
    ++size_;
    return *p;
  }
  // Appends `n` elements into room that is there already (n <= capacity() - size()): make(place,
  // k) builds the k-th at `place`, and must not throw. The size is written once, not after each.
  template <class Make>
  void AppendInRoom(size_type n, Make make) noexcept {
    T* const at = data_ + size_;
    for (size_type k = 0; k < n; ++k) make(at + k, k);
    size_ += n;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  void pop_back() noexcept {
    --size_;
    data_[size_].~T();
  }
  void reserve(size_type n) {
    if (n > cap_) Reallocate(n);
  }
  void shrink_to_fit() {}
  void resize(size_type n) {
    if (n < size_) {
      Truncate(n);
      return;
    }
    reserve(n);
    while (size_ < n) emplace_back();
  }
  void resize(size_type n, const T& value) {
    if (n < size_) {
      Truncate(n);
      return;
    }
    if (n > cap_) {
      T copy(value);  // `value` may be an element
      reserve(n);
      while (size_ < n) emplace_back(copy);
      return;
    }
    while (size_ < n) emplace_back(value);
  }
  void clear() noexcept { Truncate(0); }

  template <class... Args>
  iterator emplace(const_iterator pos, Args&&... args) {
    const auto i = static_cast<size_type>(pos - data_);
    if (i == size_) {
      emplace_back(std::forward<Args>(args)...);
      return data_ + i;
    }
    T v(std::forward<Args>(args)...);  // made before anything moves: args may be elements
    emplace_back(std::move(back()));
    std::move_backward(data_ + i, data_ + size_ - 2, data_ + size_ - 1);
    data_[i] = std::move(v);
    return data_ + i;
  }
  iterator insert(const_iterator pos, const T& v) { return emplace(pos, v); }
  iterator insert(const_iterator pos, T&& v) { return emplace(pos, std::move(v)); }
  template <std::input_iterator It>
  iterator insert(const_iterator pos, It first, It last) {
    const auto i = static_cast<size_type>(pos - data_);
    InlineArray tail;
    tail.reserve(size_ - i);
    for (size_type j = i; j < size_; ++j) tail.emplace_back(std::move(data_[j]));
    Truncate(i);
    for (; first != last; ++first) emplace_back(*first);
    for (T& t : tail) emplace_back(std::move(t));
    return data_ + i;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const auto i = static_cast<size_type>(first - data_);
    const auto j = static_cast<size_type>(last - data_);
    if (i != j) {
      std::move(data_ + j, data_ + size_, data_ + i);
      Truncate(size_ - (j - i));
    }
    return data_ + i;
  }
  void swap(InlineArray& o) noexcept {
    InlineArray t(std::move(o));
    o = std::move(*this);
    *this = std::move(t);
  }

  friend bool operator==(const InlineArray& a, const InlineArray& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Takes o's elements, leaving it empty; *this must be empty and own nothing.
  void TakeFrom(InlineArray& o) noexcept {
    if (o.owned_) {
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
      owned_ = true;
      return;
    }
    // Elements in someone else's room cannot be carried off: moved one by one. The allocation
    // may fail; then the elements stay where they are (empty here), which is all a noexcept move
    // can do.
    if (o.size_ == 0) return;
    T* fresh = static_cast<T*>(::operator new(o.size_ * sizeof(T), std::nothrow));
    if (fresh == nullptr) std::terminate();
    for (size_type k = 0; k < o.size_; ++k) new (fresh + k) T(std::move(o.data_[k]));
    const size_type n = o.size_;
    o.Truncate(0);
    data_ = fresh;
    size_ = n;
    cap_ = n;
    owned_ = true;
  }
  void Truncate(size_type n) noexcept {
    while (size_ > n) {
      --size_;
      data_[size_].~T();
    }
  }
  void Free() noexcept {
    Truncate(0);
    if (owned_ && data_ != nullptr) ::operator delete(data_);
    data_ = nullptr;
    cap_ = 0;
    owned_ = true;
  }
  T* AllocateFor(size_type n) {
    if (n > max_size()) throw std::length_error("InlineArray: too many elements");
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  // Moves the elements to `fresh`, room for `n` of them, which becomes the array's own storage.
  void MoveTo(T* fresh, size_type n) {
    for (size_type k = 0; k < size_; ++k) {
      new (fresh + k) T(std::move(data_[k]));
      data_[k].~T();
    }
    if (owned_ && data_ != nullptr) ::operator delete(data_);
    data_ = fresh;
    cap_ = n;
    owned_ = true;
  }
  void Reallocate(size_type n) { MoveTo(AllocateFor(n), n); }
  template <class... Args>
  T& GrowAndAppend(Args&&... args) {
    const size_type n = std::max<size_type>(cap_ * 2, 4);
    T* fresh = AllocateFor(n);
    try {
      new (fresh + size_) T(std::forward<Args>(args)...);  // first: args may be elements
    } catch (...) {
      ::operator delete(fresh);
      throw;
    }
    MoveTo(fresh, n);
    return data_[size_++];
  }

  T* data_ = nullptr;
  size_type size_ = 0;
  size_type cap_ = 0;
  bool owned_ = true;  // data_ is an allocation of this array's own (or null)
};

namespace internal {

// The block of a long text: its size, then its characters from a 16-byte boundary on (the JSON
// writer reads texts in aligned 16-byte blocks, the last one partly beyond the end).
struct alignas(16) TextBlock {
  std::size_t size;
};
using TextHandle = Handle<const TextBlock>;

inline TextHandle MakeTextBlock(const char* data, std::size_t size, Arena* arena) {
  return TextHandle::MakeWithRoom(arena, size, [&](void* place, void* room) {
    new (place) TextBlock{size};
    if (size >= 16 && size <= 32) {
      // Most long texts are short: two overlapping copies of 16 bytes instead of a call.
      char b[16], e[16];
      std::memcpy(b, data, 16);
      std::memcpy(e, data + size - 16, 16);
      std::memcpy(room, b, 16);
      std::memcpy(static_cast<char*>(room) + size - 16, e, 16);
    } else {
      std::memcpy(room, data, size);
    }
  });
}
inline const char* TextChars(const TextHandle& h) noexcept {
  return static_cast<const char*>(h.room());
}

// Copies n <= 16 bytes with at most two overlapping loads and stores of one width, instead of a
// call for a copy of unknown size.
inline void CopySmall(char* to, const char* from, std::size_t n) noexcept {
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// The n <= 15 bytes at `from` as two words, little-endian, with zeros beyond the n bytes: loads
// of the bytes themselves only, at most two of one width, put together in registers.
inline void SmallWords(const char* from, std::size_t n, std::uint64_t* lo,
                       std::uint64_t* hi) noexcept {
  std::uint64_t a = 0, b = 0;
  if (n > 8) {
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    b >>= 8 * (16 - n);
  } else if (n == 8) {
    std::memcpy(&a, from, 8);
  } else if (n >= 4) {
    std::uint32_t x, y;
    std::memcpy(&x, from, 4);
    std::memcpy(&y, from + n - 4, 4);
    a = x | (std::uint64_t{y} << (8 * (n - 4)));  // the bytes they share are the same
  } else if (n > 0) {
    const auto byte = [&](std::size_t i) {
      return std::uint64_t{static_cast<unsigned char>(from[i])} << (8 * i);
    };
    a = byte(0) | byte(n / 2) | byte(n - 1);
  }
  *lo = a;
  *hi = b;
}

// Writes the 16 bytes at `to` (the first eight from `lo`, little-endian) with one store: an
// object written so and read back whole soon after (a value moved into a container) is then
// forwarded from the store instead of waiting for pieces of it to reach the cache.
inline void StoreWords(void* to, std::uint64_t lo, std::uint64_t hi) noexcept {
#if defined(__SSE2__)
  _mm_storeu_si128(static_cast<__m128i*>(to),
                   _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)));
#else
  std::memcpy(to, &lo, 8);
  std::memcpy(static_cast<char*>(to) + 8, &hi, 8);
#endif
}

}  // namespace internal

// The key of a map member: an immutable text in 16 bytes. Up to kInline bytes are held in the
// key itself; a longer key is a shared block (from the arena of a decoded document). It reads as
// a std::string_view and converts to std::string where one is wanted.
class Key {
 public:
  static constexpr std::size_t kInline = 15;

  Key() noexcept : size_(0) {}
  Key(std::string_view s, Arena* arena = nullptr) { Set(s, arena); }  // NOLINT
  Key(const std::string& s) : Key(std::string_view(s)) {}             // NOLINT
  Key(const char* s) : Key(std::string_view(s)) {}                    // NOLINT
  Key(const Key& o) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Key));
    if (size_ == kLong) new (rep_) internal::TextHandle(o.Long());
  }
  Key(Key&& o) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Key));
    o.size_ = 0;
  }
  Key& operator=(const Key& o) noexcept {
    if (this != &o) {
      Key copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Key& operator=(Key&& o) noexcept {
    if (this != &o) {
      Drop();
      std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Key));
      o.size_ = 0;
    }
    return *this;
  }
  ~Key() { Drop(); }

  std::string_view view() const noexcept {
    if (size_ != kLong) return {rep_, size_};
    return {internal::TextChars(Long()), Long()->size};
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  operator std::string() const { return std::string(view()); }   // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size_ == 0; }

  // Against anything that reads as a std::string_view; against another Key by a template, which
  // takes no conversion (so that `key == "text"` has one way to go).
  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend auto operator<=>(const Key& a, std::string_view b) noexcept { return a.view() <=> b; }
  template <class K>
  requires std::same_as<K, Key>
  friend bool operator==(const Key& a, const K& b) noexcept { return a.view() == b.view(); }
  template <class K>
  requires std::same_as<K, Key>
  friend auto operator<=>(const Key& a, const K& b) noexcept { return a.view() <=> b.view(); }

 private:
  static constexpr std::uint8_t kLong = 0xFF;

  void Set(std::string_view s, Arena* arena) {
    if (s.size() <= kInline) {
      std::uint64_t lo, hi;
      internal::SmallWords(s.data(), s.size(), &lo, &hi);
      internal::StoreWords(this, lo, hi | (std::uint64_t{s.size()} << 56));  // size_ is last
      return;
    }
    size_ = 0;
    new (rep_) internal::TextHandle(internal::MakeTextBlock(s.data(), s.size(), arena));
    size_ = kLong;
  }
  const internal::TextHandle& Long() const noexcept {
    return *std::launder(reinterpret_cast<const internal::TextHandle*>(rep_));
  }
  void Drop() noexcept {
    if (size_ == kLong) {
      std::destroy_at(std::launder(reinterpret_cast<internal::TextHandle*>(rep_)));
      size_ = 0;
    }
  }

  alignas(8) char rep_[kInline];
  std::uint8_t size_;  // up to kInline, or kLong
};

static_assert(sizeof(Key) == 16);

inline std::ostream& operator<<(std::ostream& os, const Key& k) { return os << k.view(); }

}  // namespace qova::any

#endif  // QOVA_ANY_HANDLE_H_
