/*
 * Keeps the path in a vector and, while it holds kLinearPath entries or more, mirrors it in a hash
 * set; Push and Pop switch at the same length by which Contains chooses where to search.
 */
#include "qova/any/on_path.h"

#include <algorithm>
#include <cassert>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"

namespace qova::any {

struct OnPathSet::Deep {
  struct Hash {
    std::size_t operator()(const Entry& e) const noexcept {
      return absl::HashOf(e.identity, e.extent);
    }
  };
  absl::flat_hash_set<Entry, Hash> entries;
};

OnPathSet::OnPathSet() = default;
OnPathSet::~OnPathSet() = default;

bool OnPathSet::Push(const void* identity, std::size_t extent) {
  const Entry e{identity, extent};
  if (Contains(identity, extent)) return false;
  path_.push_back(e);
  if (path_.size() == kLinearPath) {
    if (deep_ == nullptr) deep_ = std::make_unique<Deep>();
    // The 16th entry brings in the whole path, since the 15 before it were never put in the set.
    deep_->entries.insert(path_.begin(), path_.end());
  } else if (path_.size() > kLinearPath) {
    deep_->entries.insert(e);
  }
  return true;
}

void OnPathSet::Pop() {
  assert(!path_.empty());
  if (path_.size() == kLinearPath) {
    // Below the limit the set goes unused, so it is emptied for the next time the path reaches 16.
    deep_->entries.clear();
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
  if (deep_ != nullptr) deep_->entries.clear();
}

}  // namespace qova::any
