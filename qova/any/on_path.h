// OnPathSet: the containers on the path from the root of a walk down to the value being
// visited, for walks that must notice a value that contains itself (a cycle: the container
// comes up again below itself).
//
// The path grows and shrinks like a stack: Push the container being entered, Pop the innermost
// one when it is left. An entry is a container's identity (the address of its storage) and,
// where two views of the same storage differ, an extent (a list's length, say); entries with the
// same address and different extents are different entries.
//
// A short path is searched directly; from kLinearPath entries on, a hash set holds the whole
// path as well, so that each step costs the same however deep the walk goes.
//
// Internal to the library: not installed.
#ifndef QOVA_ANY_ON_PATH_H_
#define QOVA_ANY_ON_PATH_H_

#include <cstddef>
#include <memory>
#include <vector>

namespace qova::any {

class OnPathSet {
 public:
  static constexpr std::size_t kLinearPath = 16;

  OnPathSet();
  ~OnPathSet();
  OnPathSet(const OnPathSet&) = delete;
  OnPathSet& operator=(const OnPathSet&) = delete;

  // Enters `identity`: true when it was not on the path (it is now the innermost entry); false,
  // and nothing changes, when it already was (a cycle).
  bool Push(const void* identity, std::size_t extent = 0);
  // Leaves the innermost entry; the path must not be empty.
  void Pop();
  bool Contains(const void* identity, std::size_t extent = 0) const;

  std::size_t size() const noexcept { return path_.size(); }
  bool empty() const noexcept { return path_.empty(); }
  void Clear() noexcept;

 private:
  struct Entry {
    const void* identity;
    std::size_t extent;
    bool operator==(const Entry& o) const noexcept {
      return identity == o.identity && extent == o.extent;
    }
  };
  struct Deep;

  std::vector<Entry> path_;     // outermost first
  std::unique_ptr<Deep> deep_;  // every entry of path_ while it is kLinearPath long or longer
};

}  // namespace qova::any

#endif  // QOVA_ANY_ON_PATH_H_
