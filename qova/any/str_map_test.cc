#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qova/any/variant.h"

namespace qova::any {
namespace {

std::vector<std::string> KeysInWalkOrder(const StrMapStorage& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

// Every member of `want` is found with its value, nothing else is there, and a sorted map
// walks in unsigned byte order.
void ExpectSame(const StrMapStorage& got, const std::map<std::string, std::int64_t>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    ASSERT_NE(it, got.end()) << k;
    EXPECT_EQ(it->first, k);
    EXPECT_EQ(it->second.as_int(), v) << k;
  }
  std::vector<std::string> keys = KeysInWalkOrder(got);
  if (got.sorted()) {
    std::vector<std::string> want_keys;
    for (const auto& [k, v] : want) want_keys.push_back(k);
    EXPECT_EQ(keys, want_keys);
  } else {
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "duplicate key";
  }
}

TEST(StrMapStorageTest, WalksInUnsignedByteOrderOfKeys) {
  const std::string zero("a\0b", 3);
  StrMapStorage m = {{"b", Variant(1)}, {"\xc3\xa9", Variant(2)}, {"B", Variant(3)},
                     {"", Variant(4)},  {zero, Variant(5)},       {"ab", Variant(6)}};
  m["a"] = Variant(7);
  EXPECT_TRUE(m.sorted());
  EXPECT_EQ(KeysInWalkOrder(m),
            (std::vector<std::string>{"", "B", "a", zero, "ab", "b", "\xc3\xa9"}));
  EXPECT_EQ(m.at(""), Variant(4));
  EXPECT_EQ(m.at(zero), Variant(5));
  EXPECT_FALSE(m.contains(std::string("a\0c", 3)));
}

TEST(StrMapStorageTest, BulkBuildKeepsTheLastOfEqualKeys) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> members;
    std::vector<std::pair<std::string, int>> want;
  };
  std::vector<Case> cases = {
      {"empty", {}, {}},
      {"sorted", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}}},
      {"reversed", {{"b", 1}, {"a", 2}}, {{"a", 2}, {"b", 1}}},
      {"repeated key", {{"k", 1}, {"j", 2}, {"k", 3}, {"k", 4}}, {{"j", 2}, {"k", 4}}},
      {"repeated adjacent", {{"a", 1}, {"a", 2}}, {{"a", 2}}},
  };
  // A large one, past the insertion sort: keys in falling order, each given twice.
  Case large{"large", {}, {}};
  for (int i = 99; i >= 0; --i) large.members.push_back({"k" + std::to_string(1000 + i), i});
  for (int i = 99; i >= 0; --i) large.members.push_back({"k" + std::to_string(1000 + i), -i});
  for (int i = 0; i < 100; ++i) large.want.push_back({"k" + std::to_string(1000 + i), -i});
  cases.push_back(large);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StrMapStorage::value_type> members;
    for (const auto& [k, v] : c.members) members.emplace_back(k, Variant(v));
    const StrMapStorage m = StrMapStorage::FromMembers(std::move(members));
    EXPECT_TRUE(m.sorted());
    std::vector<std::pair<std::string, int>> got;
    for (const auto& [k, v] : m) got.emplace_back(k, static_cast<int>(v.as_int()));
    EXPECT_EQ(got, c.want);
  }
}

// Maps built one after another, as a list of records is read (keys are views into one text):
// each must get its own order, whether its keys are those of the map before (taken over), the
// same text split differently, the same keys in another order, with a repeat, fewer, more, too
// many or too long to remember, or none.
TEST(StrMapStorageTest, BulkBuildsInARowEachGetTheirOwnOrder) {
  std::vector<std::string> many;
  for (int i = 40; i > 0; --i) many.push_back("m" + std::to_string(i));
  const std::vector<std::vector<std::string>> sequence = {
      {"id", "name", "score", "active"},
      {"id", "name", "score", "active"},
      {"id", "name", "score", "active"},
      {"ab", "c", "b"},
      {"a", "bc", "b"},
      {"a", "bc", "b"},
      {"b", "bc", "a"},
      {"aa", "a"},
      {"a", "aa"},
      {"k", "j", "k"},
      {"k", "j", "k"},
      {"k", "j", "j"},
      {},
      {"z", "y"},
      many,
      {},
      {"z", "y"},
      {std::string(600, 'q'), "p"},
      {},
      {"z", "y", "x"},
      {"z"},
      // The same number of keys with the same first eight bytes and lengths: told apart by
      // the bytes after them.
      {"abcdefgh_b", "abcdefgh_a", "0"},
      {"abcdefgh_a", "abcdefgh_b", "0"},
      {std::string("a\0", 2), "a", ""},
      {"a", std::string("a\0", 2), ""},
  };
  int value = 0;
  for (std::size_t step = 0; step < sequence.size(); ++step) {
    SCOPED_TRACE(step);
    std::string text;
    for (const std::string& k : sequence[step]) text += k;
    std::vector<std::string_view> keys;
    std::vector<Variant> values;
    std::map<std::string, std::int64_t> want;
    std::size_t at = 0;
    for (const std::string& k : sequence[step]) {
      keys.emplace_back(text.data() + at, k.size());
      at += k.size();
      values.emplace_back(++value);
      want[k] = value;  // the last of equal keys
    }
    const StrMapStorage m = StrMapStorage::Build(
        keys.size(), [&](std::size_t i) { return keys[i]; },
        [&](std::size_t i) -> Variant&& { return std::move(values[i]); });
    EXPECT_TRUE(m.sorted());
    ExpectSame(m, want);
  }
}

TEST(StrMapStorageTest, BuildWithSlotsTellsWhereEachKeyWent) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> walk;  // the map's keys in order
  };
  const Case cases[] = {
      {{}, {}},
      {{"b", "a", "c"}, {"a", "b", "c"}},
      {{"a", "b", "a", "a"}, {"a", "b"}},
      {{"long key number two", "long key number one", "x"},
       {"long key number one", "long key number two", "x"}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> slot_of(c.keys.size(), 7);
    const StrMap m = StrMapStorage::BuildSharedSlots(
        nullptr, c.keys.size(), [&](std::size_t i) { return std::string_view(c.keys[i]); },
        slot_of.data());
    ASSERT_EQ(m->size(), c.walk.size());
    std::size_t i = 0;
    for (const auto& [key, value] : *m) {
      EXPECT_EQ(key, c.walk[i++]);
      EXPECT_TRUE(value.is_null());
    }
    for (std::size_t k = 0; k < c.keys.size(); ++k) {
      // Only the last of equal keys has a place; each place holds its key.
      const bool last = std::find(c.keys.begin() + static_cast<std::ptrdiff_t>(k) + 1, c.keys.end(),
                                  c.keys[k]) == c.keys.end();
      if (!last) {
        EXPECT_EQ(slot_of[k], StrMapStorage::kDropped) << k;
        continue;
      }
      ASSERT_LT(slot_of[k], m->size()) << k;
      EXPECT_EQ(m->begin()[slot_of[k]].first, c.keys[k]);
    }
  }
}

// Builds in a row through one shape, each as if built alone: the same keys again, the same in
// another order, one key more or less, a key that differs in its last byte, equal keys (which
// a shape does not keep) and keys too long for one.
TEST(StrMapStorageTest, BuildsThroughAShapeEachGetTheirOwnOrder) {
  const std::vector<std::vector<std::string>> builds = {
      {"id", "name", "b"},
      {"id", "name", "b"},
      {"name", "id", "b"},
      {"id", "name", "b", "a"},
      {"id", "name"},
      {"id", "namf", "b"},
      {"id", "name", "b"},
      {"b", "a", "b"},
      {"b", "a", "b"},
      {"a key longer than fifteen", "a"},
      {"a key longer than fifteen", "a"},
      {},
  };
  StrMapStorage::Shape shape;
  for (const auto& keys : builds) {
    std::vector<std::uint32_t> slot_of(keys.size(), 7);
    const StrMap with_slots = StrMapStorage::BuildSharedSlots(
        nullptr, keys.size(), [&](std::size_t i) { return std::string_view(keys[i]); },
        slot_of.data(), &shape);
    std::vector<Variant> values;
    for (std::size_t i = 0; i < keys.size(); ++i) values.emplace_back(std::int64_t(i));
    const StrMap built = StrMapStorage::BuildShared(
        nullptr, keys.size(), [&](std::size_t i) { return std::string_view(keys[i]); },
        [&](std::size_t i) -> Variant&& { return std::move(values[i]); }, &shape);
    // As built without a shape: each key once, in order, under the value of its last place.
    std::map<std::string, std::int64_t> want;
    for (std::size_t i = 0; i < keys.size(); ++i) want[keys[i]] = std::int64_t(i);
    ASSERT_EQ(built->size(), want.size());
    ASSERT_EQ(with_slots->size(), want.size());
    auto it = want.begin();
    for (std::size_t j = 0; j < built->size(); ++j, ++it) {
      EXPECT_EQ(built->begin()[j].first, it->first);
      EXPECT_EQ(built->begin()[j].second, Variant(it->second));
      EXPECT_EQ(with_slots->begin()[j].first, it->first);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (want[keys[i]] != std::int64_t(i)) {
        EXPECT_EQ(slot_of[i], StrMapStorage::kDropped);
      } else {
        ASSERT_LT(slot_of[i], with_slots->size());
        EXPECT_EQ(with_slots->begin()[slot_of[i]].first, keys[i]);
      }
    }
  }
}

TEST(StrMapStorageTest, InitializerListAndInsertKeepTheFirst) {
  StrMapStorage m = {{"k", Variant(1)}, {"k", Variant(2)}};
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("k"), Variant(1));
  auto [it, added] = m.insert({"k", Variant(3)});
  EXPECT_FALSE(added);
  EXPECT_EQ(it->second, Variant(1));
  auto [it2, added2] = m.insert_or_assign("k", Variant(4));
  EXPECT_FALSE(added2);
  EXPECT_EQ(it2->second, Variant(4));
  EXPECT_THROW((void)m.at("missing"), std::out_of_range);
  EXPECT_THROW((void)std::as_const(m).at("missing"), std::out_of_range);
}

// Random insertions, replacements and erasures against std::map, at sizes on both sides of the
// point where a map changed in its middle stops keeping its order.
TEST(StrMapStorageTest, AgreesWithAnOrderedMapUnderRandomChanges) {
  for (const int size : {6, static_cast<int>(StrMapStorage::kSortedLimit) + 40, 3000}) {
    SCOPED_TRACE(size);
    std::mt19937 rng(static_cast<unsigned>(size));
    std::uniform_int_distribution<int> pick(0, size - 1);
    StrMapStorage m;
    std::map<std::string, std::int64_t> want;
    for (int step = 0; step < size * 8; ++step) {
      // Short keys stay inline in the string, long ones live on the heap: both kinds must
      // survive the array moving.
      const int n = pick(rng);
      const std::string key =
          (n % 3 == 0 ? std::string(24, 'x') : std::string()) + "k" + std::to_string(n);
      switch (step % 5) {
        case 0:
        case 1:
          m[key] = Variant(std::int64_t{step});
          want[key] = step;
          break;
        case 2:
          m.try_emplace(key, std::int64_t{step});
          want.try_emplace(key, step);
          break;
        case 3:
          EXPECT_EQ(m.erase(key), want.erase(key));
          break;
        case 4: {  // erase while walking: every other member from some point
          auto it = m.find(key);
          if (it != m.end()) {
            want.erase(it->first);
            it = m.erase(it);
            if (it != m.end()) {
              want.erase(it->first);
              m.erase(it);
            }
          }
          break;
        }
      }
      if (step % (size < 1000 ? 97 : 1499) == 0) ExpectSame(m, want);
    }
    ExpectSame(m, want);
    // Copies keep working on their own (the index is rebuilt for the copy's members).
    StrMapStorage copy = m;
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(m.sorted());
    ExpectSame(copy, want);
    EXPECT_FALSE(copy == m);
  }
}

TEST(StrMapStorageTest, LargeMapChangedInTheMiddleGivesUpOrderOnly) {
  const auto n = static_cast<int>(StrMapStorage::kSortedLimit) * 2;
  StrMapStorage ascending;
  for (int i = 0; i < n; ++i) ascending["k" + std::to_string(10000 + i)] = Variant(i);
  EXPECT_TRUE(ascending.sorted());  // appending in key order keeps it sorted at any size
  ascending.erase("k" + std::to_string(10000 + n - 1));  // the last member: still sorted
  EXPECT_TRUE(ascending.sorted());

  StrMapStorage middle = ascending;
  middle["k0"] = Variant(-1);  // sorts before every other key
  EXPECT_FALSE(middle.sorted());
  EXPECT_EQ(middle.at("k0"), Variant(-1));
  EXPECT_EQ(middle.at("k10000"), Variant(0));

  // Equality does not depend on the order of the members.
  StrMapStorage same = ascending;
  same["k0"] = Variant(-1);
  StrMapStorage bulk;
  {
    std::vector<StrMapStorage::value_type> members(middle.begin(), middle.end());
    bulk = StrMapStorage::FromMembers(std::move(members));
  }
  EXPECT_TRUE(bulk.sorted());
  EXPECT_TRUE(middle == bulk);
  EXPECT_TRUE(bulk == middle);
  bulk["k0"] = Variant(-2);
  EXPECT_FALSE(middle == bulk);
}

TEST(StrMapStorageTest, VariantEqualityComparesMembersNotOrder) {
  StrMapStorage sorted_members;
  StrMapStorage indexed_members;
  const auto n = static_cast<int>(StrMapStorage::kSortedLimit) + 10;
  for (int i = 0; i < n; ++i) sorted_members["m" + std::to_string(1000 + i)] = Variant(i);
  for (int i = n - 1; i >= 0; --i) indexed_members["m" + std::to_string(1000 + i)] = Variant(i);
  EXPECT_TRUE(sorted_members.sorted());
  EXPECT_FALSE(indexed_members.sorted());
  EXPECT_EQ(Variant::NewPlainMap(sorted_members), Variant::NewPlainMap(indexed_members));
}

}  // namespace
}  // namespace qova::any
