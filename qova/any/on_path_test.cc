#include "qova/any/on_path.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace qova::any {
namespace {

// Paths shorter than, equal to and longer than the point where the set takes over, walked
// down and up again twice (the second descent must not see entries of the first).
TEST(OnPathSetTest, FindsExactlyTheEntriesOnThePathAtEveryLength) {
  const std::size_t lengths[] = {1, OnPathSet::kLinearPath - 1, OnPathSet::kLinearPath,
                                 OnPathSet::kLinearPath + 1, 3 * OnPathSet::kLinearPath};
  std::vector<int> cells(4 * OnPathSet::kLinearPath);
  for (const std::size_t n : lengths) {
    SCOPED_TRACE(n);
    OnPathSet path;
    for (int round = 0; round < 2; ++round) {
      const std::size_t offset = static_cast<std::size_t>(round);  // a different path each time
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(path.Push(&cells[offset + i]));
        // Every entry so far is on the path; the next one is not, and neither are the
        // entries of the first round that this round does not share.
        EXPECT_FALSE(path.Push(&cells[offset]));
        EXPECT_FALSE(path.Push(&cells[offset + i]));
        EXPECT_FALSE(path.Contains(&cells[offset + i + 1]));
        if (round == 1) {
          EXPECT_FALSE(path.Contains(&cells[0]));
        }
        EXPECT_EQ(path.size(), i + 1);
      }
      // Going back up, each left entry is off the path and the rest stay on it.
      for (std::size_t i = n; i-- > 0;) {
        path.Pop();
        EXPECT_FALSE(path.Contains(&cells[offset + i]));
        if (i > 0) {
          EXPECT_TRUE(path.Contains(&cells[offset + i - 1]));
        }
      }
      EXPECT_TRUE(path.empty());
    }
  }
}

TEST(OnPathSetTest, SameAddressWithAnotherExtentIsAnotherEntry) {
  int storage = 0;
  for (const std::size_t depth : {std::size_t{0}, OnPathSet::kLinearPath + 2}) {
    SCOPED_TRACE(depth);
    std::vector<int> fill(depth);
    OnPathSet path;
    for (int& f : fill) ASSERT_TRUE(path.Push(&f));
    ASSERT_TRUE(path.Push(&storage, 3));
    EXPECT_TRUE(path.Push(&storage, 2));  // a shorter view of the same list
    EXPECT_FALSE(path.Push(&storage, 3));
    EXPECT_TRUE(path.Contains(&storage, 2));
    path.Pop();
    EXPECT_FALSE(path.Contains(&storage, 2));
    EXPECT_TRUE(path.Contains(&storage, 3));
    path.Clear();
    EXPECT_TRUE(path.empty());
    EXPECT_FALSE(path.Contains(&storage, 3));
    EXPECT_TRUE(path.Push(&storage, 3));
  }
}

}  // namespace
}  // namespace qova::any
