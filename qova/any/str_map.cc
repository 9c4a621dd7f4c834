// StrMapStorage: a sorted flat array of members, with a hash index once a large map has been
// changed in its middle.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "qova/any/variant.h"

namespace qova::any {

// Key text -> position. The views point into the members' own keys, so the index is rebuilt
// whenever the member array moves.
struct StrMapStorage::Index {
  absl::flat_hash_map<std::string_view, size_type> positions;
  const value_type* data = nullptr;  // members_.data() when the views were taken
};

namespace {

// Maps up to this size are searched from the front: for a handful of short keys that beats
// halving.
constexpr std::size_t kLinearSearchMax = 8;

}  // namespace

StrMapStorage::StrMapStorage() noexcept = default;
StrMapStorage::StrMapStorage(InlineRoom, void* room, size_type capacity) noexcept
    : members_(InlineRoom{}, room, capacity) {}
StrMapStorage::~StrMapStorage() = default;

// Members in someone else's room are moved one by one, which moves their keys: the index's
// views are then taken again.
StrMapStorage::StrMapStorage(StrMapStorage&& o) noexcept
    : members_(std::move(o.members_)), index_(std::move(o.index_)) {
  if (index_ != nullptr && index_->data != members_.data()) BuildIndex();
}

StrMapStorage& StrMapStorage::operator=(StrMapStorage&& o) noexcept {
  if (this != &o) {
    StrMapStorage old(std::move(*this));
    members_ = std::move(o.members_);
    index_ = std::move(o.index_);
    if (index_ != nullptr && index_->data != members_.data()) BuildIndex();
  }
  return *this;
}

StrMapStorage::StrMapStorage(std::initializer_list<value_type> members) {
  members_.reserve(members.size());
  for (const value_type& m : members) insert(m);
}

StrMapStorage::StrMapStorage(const StrMapStorage& o) : members_(o.members_) {
  if (o.index_ != nullptr) BuildIndex();
}

StrMapStorage& StrMapStorage::operator=(const StrMapStorage& o) {
  if (this != &o) *this = StrMapStorage(o);
  return *this;
}

namespace {

// A member's place in the sort: the first eight bytes of its key as a big-endian number
// (zero-padded), so that most comparisons need not look at the key's text, and its position.
struct SortSlot {
  std::uint64_t prefix;
  std::uint32_t index;
};

inline std::uint64_t KeyPrefix(std::string_view k) {
  // Loads of the key's own bytes only, put together in a register (a copy through a padded
  // buffer stalls on the load that reads it back).
  const char* const p = k.data();
  const std::size_t n = k.size();
  if (n >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    return __builtin_bswap64(x);
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);  // overlaps `a` by 8 - n bytes, which are the same
    return (std::uint64_t{__builtin_bswap32(a)} << 32) |
           (std::uint64_t{__builtin_bswap32(b)} << (64 - 8 * n));
  }
  if (n == 0) return 0;
  const auto byte = [&](std::size_t i) {
    return std::uint64_t{static_cast<unsigned char>(p[i])} << (56 - 8 * i);
  };
  return byte(0) | byte(n / 2) | byte(n - 1);
}

// Unsigned byte order of the keys, then the order given (so the sort is stable). Equal
// prefixes ("a" and "a\0" tie) fall back to the whole text.
struct SlotLess {
  const std::string_view* keys;
  bool operator()(const SortSlot& a, const SortSlot& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = keys[a.index].compare(keys[b.index]);
    return c != 0 ? c < 0 : a.index < b.index;
  }
};

// Whether the n bytes at a and b are the same, for sizeof(Word) <= n <= 2 * sizeof(Word): the
// first and the last Word of each, which overlap when n is less than two Words.
template <class Word>
inline bool SameEnds(const char* a, const char* b, std::size_t n) {
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Whether the n bytes at a and b are the same; keys are short, and for up to 16 bytes two
// overlapping loads of one width beat a call.
inline bool SameBytes(const char* a, const char* b, std::size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) return SameEnds<std::uint64_t>(a, b, n);
  if (n >= 4) return SameEnds<std::uint32_t>(a, b, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The keys of a map built on this thread that needed sorting, and the order found for them.
// Maps are often built one after another with the same keys in the same order (the records of
// a list, and the objects nested in them), and those then take the order from here instead of
// sorting again.
struct LastOrder {
  static constexpr std::size_t kMaxKeys = 32;
  static constexpr std::size_t kMaxText = 256;
  std::size_t n = 0;  // 0: nothing kept
  std::size_t kept = 0;
  std::uint64_t prefixes[kMaxKeys];  // as in SortSlot
  std::uint32_t sizes[kMaxKeys];
  std::uint32_t order[kMaxKeys];
  char text[kMaxText];  // the keys' bytes beyond their first eight, one after another

  // Whether keys[0..count), whose prefixes are in slots, are the keys kept.
  bool Matches(const SortSlot* slots, const std::string_view* keys, std::size_t count) const {
    if (count != n) return false;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (slots[i].prefix != prefixes[i] || keys[i].size() != sizes[i]) return false;
      if (sizes[i] > 8) {
        const std::size_t rest = sizes[i] - 8;
        if (!SameBytes(keys[i].data() + 8, text + at, rest)) return false;
        at += rest;
      }
    }
    return true;
  }

  void Keep(const std::string_view* keys, std::size_t count, const std::uint32_t* found,
            std::size_t found_count) {
    n = 0;
    if (count > kMaxKeys) return;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (keys[i].size() > 8) {
        const std::size_t rest = keys[i].size() - 8;
        if (rest > kMaxText - at) return;
        std::memcpy(text + at, keys[i].data() + 8, rest);
        at += rest;
      }
      prefixes[i] = KeyPrefix(keys[i]);
      sizes[i] = static_cast<std::uint32_t>(keys[i].size());
    }
    std::memcpy(order, found, found_count * sizeof *found);
    kept = found_count;
    n = count;
  }
};

// A few of them: sets of two, each set for the key sets that hash to it (see OrderSet), so that
// the shapes of one document's objects (a record, the objects nested in it) seldom push each
// other out.
constexpr std::size_t kOrderSets = 8;
struct OrderSet {
  LastOrder ways[2];
  int recent = 0;  // the way used last
};
// The thread's sets, made at its first map built by order: a thread's static thread-local
// storage is zeroed when the thread starts, every thread of the process alike, so a table of
// this size in it would cost each of them (gRPC's and a host's own) its pages.
OrderSet* ThreadOrderSets() {
  thread_local std::unique_ptr<OrderSet[]> sets;
  if (sets == nullptr) [[unlikely]]
    sets = std::make_unique<OrderSet[]>(kOrderSets);
  return sets.get();
}

// Which set a set of keys would be kept in: a hash of the keys' prefixes and lengths.
OrderSet& SetFor(const SortSlot* slots, const std::string_view* keys, std::size_t n) {
  // A product for each key, summed: the products do not wait for each other. The position in
  // the multiplier tells orders of the same keys apart.
  std::uint64_t h = n;
  for (std::size_t i = 0; i < n; ++i) {
    h += (slots[i].prefix ^ keys[i].size()) * (0x9E3779B97F4A7C15ull + 2 * i);
  }
  h *= 0x9E3779B97F4A7C15ull;
  return ThreadOrderSets()[static_cast<std::size_t>(h >> 61) % kOrderSets];
}

}  // namespace

const std::uint32_t* StrMapStorage::BuildOrder(const std::string_view* keys, std::size_t n,
                                               std::uint32_t* order, std::size_t* kept_out) {
  if (n > UINT32_MAX) throw std::length_error("StrMapStorage: too many members");
  constexpr std::size_t kStackSlots = 32;
  SortSlot stack_slots[kStackSlots];
  std::vector<SortSlot> heap_slots;
  SortSlot* slots = stack_slots;
  if (n > kStackSlots) {
    heap_slots.resize(n);
    slots = heap_slots.data();
  }
  bool ordered = true;
  for (std::size_t i = 0; i < n; ++i) {
    slots[i] = SortSlot{KeyPrefix(keys[i]), static_cast<std::uint32_t>(i)};
    if (ordered && i > 0) {
      const std::uint64_t p = slots[i - 1].prefix;
      ordered = p < slots[i].prefix || (p == slots[i].prefix && keys[i - 1] < keys[i]);
    }
  }
  if (ordered) {  // already strictly ascending (an encoder's own output is)
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    *kept_out = n;
    return order;
  }
  LastOrder* last = nullptr;
  if (n <= LastOrder::kMaxKeys) {
    OrderSet& set = SetFor(slots, keys, n);
    for (int w = 0; w < 2; ++w) {
      const int way = set.recent ^ w;
      if (set.ways[way].Matches(slots, keys, n)) {
        set.recent = way;
        *kept_out = set.ways[way].kept;
        return set.ways[way].order;  // read in place: a copy would be read back at once
      }
    }
    set.recent ^= 1;  // the one used less lately gives way
    last = &set.ways[set.recent];
  }
  const SlotLess less{keys};
  if (n <= 16) {
    for (std::size_t i = 1; i < n; ++i) {
      const SortSlot x = slots[i];
      std::size_t j = i;
      for (; j > 0 && less(x, slots[j - 1]); --j) slots[j] = slots[j - 1];
      slots[j] = x;
    }
  } else {
    std::sort(slots, slots + n, less);  // the position breaks ties: stable
  }
  // Of each run of equal keys keep the last, which the sort left last.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && slots[i + 1].prefix == slots[i].prefix &&
        keys[slots[i + 1].index] == keys[slots[i].index]) {
      continue;
    }
    order[kept++] = slots[i].index;
  }
  if (last != nullptr) last->Keep(keys, n, order, kept);  // `slots` are sorted by now
  *kept_out = kept;
  return order;
}

bool StrMapStorage::Shape::Matches(const std::string_view* keys, std::size_t n) const noexcept {
  if (n != n_) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view want = keys_[slot_of_[i]].view();
    if (want.size() != keys[i].size() || !SameBytes(want.data(), keys[i].data(), want.size())) {
      return false;
    }
  }
  return n != 0;
}

void StrMapStorage::Shape::Learn(const std::string_view* keys, std::size_t n,
                                 const std::uint32_t* ordered, std::size_t kept) {
  n_ = 0;
  if (n == 0 || n > kMaxKeys || kept != n) return;
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i].size() > Key::kInline) return;
  }
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint32_t i = ordered[j];
    order_[j] = i;
    slot_of_[i] = static_cast<std::uint32_t>(j);
    keys_[j] = Key(keys[i]);
    std::memset(given_[i].bytes, 0, sizeof given_[i].bytes);
    std::memcpy(given_[i].bytes, keys[i].data(), keys[i].size());
    given_[i].size = static_cast<std::uint8_t>(keys[i].size());
  }
  n_ = static_cast<std::uint32_t>(n);
}

StrMapStorage StrMapStorage::FromMembers(std::vector<value_type> members) {
  return Build(
      members.size(), [&](std::size_t i) { return std::string_view(members[i].first); },
      [&](std::size_t i) -> Variant&& { return std::move(members[i].second); });
}

StrMapStorage::size_type StrMapStorage::LowerBound(std::string_view key) const noexcept {
  const size_type n = members_.size();
  if (n <= kLinearSearchMax) {
    size_type i = 0;
    while (i < n && std::string_view(members_[i].first) < key) ++i;
    return i;
  }
  const value_type* base = members_.data();
  const auto it = std::lower_bound(
      base, base + n, key,
      [](const value_type& m, std::string_view k) { return std::string_view(m.first) < k; });
  return static_cast<size_type>(it - base);
}

StrMapStorage::size_type StrMapStorage::Find(std::string_view key) const noexcept {
  if (index_ != nullptr) {
    auto it = index_->positions.find(key);
    return it == index_->positions.end() ? size() : it->second;
  }
  const size_type pos = LowerBound(key);
  return pos != size() && members_[pos].first == key ? pos : size();
}

void StrMapStorage::BuildIndex() {
  if (index_ == nullptr) index_ = std::make_unique<Index>();
  index_->positions.clear();
  index_->positions.reserve(members_.size());
  for (size_type i = 0; i < members_.size(); ++i) {
    index_->positions.emplace(std::string_view(members_[i].first), i);
  }
  index_->data = members_.data();
}

StrMapStorage::value_type* StrMapStorage::Place(std::string_view key, size_type pos,
                                                Variant value) {
  const size_type n = members_.size();
  if (index_ == nullptr) {
    if (pos == n || n < kSortedLimit) {
      members_.emplace(members_.begin() + static_cast<std::ptrdiff_t>(pos), Key(key),
                       std::move(value));
      return &members_[pos];
    }
    BuildIndex();  // a large map changed in its middle: stop keeping the order
  }
  members_.emplace_back(Key(key), std::move(value));
  if (members_.data() != index_->data) {
    BuildIndex();  // the array moved, and the views with it
  } else {
    index_->positions.emplace(std::string_view(members_.back().first), n);
  }
  return &members_.back();
}

void StrMapStorage::EraseAt(size_type i) {
  const size_type last = members_.size() - 1;
  if (index_ == nullptr) {
    if (i == last || members_.size() <= kSortedLimit) {
      members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
    BuildIndex();
  }
  // Take the views out while the keys they point into are still in place.
  index_->positions.erase(std::string_view(members_[i].first));
  if (i != last) {
    index_->positions.erase(std::string_view(members_[last].first));
    members_[i] = std::move(members_[last]);
    index_->positions.emplace(std::string_view(members_[i].first), i);
  }
  members_.pop_back();
}

Variant& StrMapStorage::at(std::string_view key) {
  const size_type i = Find(key);
  if (i == size()) throw std::out_of_range("StrMapStorage::at: key not found");
  return members_[i].second;
}

const Variant& StrMapStorage::at(std::string_view key) const {
  const size_type i = Find(key);
  if (i == size()) throw std::out_of_range("StrMapStorage::at: key not found");
  return members_[i].second;
}

Variant& StrMapStorage::operator[](std::string_view key) { return try_emplace(key).first->second; }

std::pair<StrMapStorage::iterator, bool> StrMapStorage::insert(value_type member) {
  auto [it, added] = try_emplace(member.first, std::move(member.second));
  return {it, added};
}

std::pair<StrMapStorage::iterator, bool> StrMapStorage::insert_or_assign(std::string_view key,
                                                                         Variant value) {
  auto [it, added] = try_emplace(key);
  it->second = std::move(value);
  return {it, added};
}

StrMapStorage::size_type StrMapStorage::erase(std::string_view key) {
  const size_type i = Find(key);
  if (i == size()) return 0;
  EraseAt(i);
  return 1;
}

StrMapStorage::iterator StrMapStorage::erase(const_iterator pos) {
  const auto i = static_cast<size_type>(pos - begin());
  EraseAt(i);
  return begin() + i;
}

void StrMapStorage::clear() noexcept {
  // The members are dropped once the map is already empty, so nothing their release does can
  // see it half cleared.
  InlineArray<value_type> old(std::move(members_));
  members_ = InlineArray<value_type>();
  index_.reset();
}

bool operator==(const StrMapStorage& a, const StrMapStorage& b) {
  if (a.size() != b.size()) return false;
  if (a.sorted() && b.sorted()) {
    return std::equal(a.begin(), a.end(), b.begin());
  }
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || !(it->second == v)) return false;
  }
  return true;
}

}  // namespace qova::any
