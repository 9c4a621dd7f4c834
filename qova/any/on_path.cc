#include "qova/any/on_path.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace qova::any {

// The entries of a long path in an open-addressing table with linear probing. Removal shifts
// the entries after a removed one back into its place, so the table never fills with
// tombstones: a path that goes deep and comes back up again and again (every write of a deeply
// nested value) costs the same on every walk.
namespace {

template <class Entry>
struct PathTable {
  std::vector<Entry> slots;  // identity null: free
  std::size_t count = 0;

  std::size_t Mask() const { return slots.size() - 1; }
  static std::size_t HashOf(const Entry& e) {
    std::uint64_t h =
        reinterpret_cast<std::uintptr_t>(e.identity) ^ (e.extent * 0x9E3779B97F4A7C15u);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9u;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
  }
  bool contains(const Entry& e) const {
    for (std::size_t i = HashOf(e) & Mask();; i = (i + 1) & Mask()) {
      if (slots[i].identity == nullptr) return false;
      if (slots[i] == e) return true;
    }
  }
  void insert(const Entry& e) {
    if ((count + 1) * 2 > slots.size()) Grow();
    std::size_t i = HashOf(e) & Mask();
    while (slots[i].identity != nullptr) i = (i + 1) & Mask();
    slots[i] = e;
    ++count;
  }
  // Inserts `e` unless it is there already; whether it was inserted. One probe for both.
  bool try_insert(const Entry& e) {
    if ((count + 1) * 2 > slots.size()) Grow();
    std::size_t i = HashOf(e) & Mask();
    for (; slots[i].identity != nullptr; i = (i + 1) & Mask()) {
      if (slots[i] == e) return false;
    }
    slots[i] = e;
    ++count;
    return true;
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  void erase(const Entry& e) {
    std::size_t i = HashOf(e) & Mask();
    while (!(slots[i] == e)) {
      if (slots[i].identity == nullptr) return;
      i = (i + 1) & Mask();
    }
    // Shift back each later entry of the run that may live in the freed slot.
    for (std::size_t j = (i + 1) & Mask(); slots[j].identity != nullptr; j = (j + 1) & Mask()) {
      const std::size_t home = HashOf(slots[j]) & Mask();
      // slots[j] may move to i when its home is not in (i, j] (cyclically).
      const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (!stays) {
        slots[i] = slots[j];
        i = j;
      }
    }
    slots[i] = Entry{nullptr, 0};
    --count;
  }
  void clear() {
    std::vector<Entry>().swap(slots);
    count = 0;
  }
  bool empty() const { return count == 0; }
  std::size_t capacity() const { return slots.size(); }

 private:
  void Grow() {
    std::vector<Entry> old(std::max<std::size_t>(64, slots.size() * 2), Entry{nullptr, 0});
    old.swap(slots);
    count = 0;
    for (const Entry& e : old) {
      if (e.identity != nullptr) insert(e);
    }
  }
};

}  // namespace

struct OnPathSet::Deep {
  PathTable<Entry> entries;
};

OnPathSet::OnPathSet() = default;
OnPathSet::~OnPathSet() = default;

bool OnPathSet::Push(const void* identity, std::size_t extent) {
  const Entry e{identity, extent};
  if (path_.size() >= kLinearPath) {
    if (!deep_->entries.try_insert(e)) return false;
    path_.push_back(e);
    return true;
  }
  if (Contains(identity, extent)) return false;
  path_.push_back(e);
  if (path_.size() == kLinearPath) {
    if (deep_ == nullptr) deep_ = std::make_unique<Deep>();
    deep_->entries.insert(path_.begin(), path_.end());
  }
  return true;
}

namespace {

// A hash set up to this capacity is kept for the next deep walk when its path shrinks back
// (clear() would give its memory back, and the next walk would grow it again).
constexpr std::size_t kKeptCapacity = std::size_t{1} << 15;

}  // namespace

void OnPathSet::Pop() {
  assert(!path_.empty());
  if (path_.size() == kLinearPath) {
    if (deep_->entries.capacity() > kKeptCapacity) {
      deep_->entries.clear();
    } else {
      for (const Entry& e : path_) deep_->entries.erase(e);
    }
  } else if (path_.size() > kLinearPath) {
    deep_->entries.erase(path_.back());
  }
  path_.pop_back();
}

bool OnPathSet::Contains(const void* identity, std::size_t extent) const {
  const Entry e{identity, extent};
  if (path_.size() < kLinearPath) return std::find(path_.begin(), path_.end(), e) != path_.end();
  return deep_->entries.contains(e);
}

void OnPathSet::Clear() noexcept {
  path_.clear();
  if (deep_ != nullptr && !deep_->entries.empty()) deep_->entries.clear();
}

}  // namespace qova::any
