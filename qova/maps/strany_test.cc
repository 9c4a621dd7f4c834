/*
 * Checks map handles, references to handles and the dot-path conversions against the contracts in
 * their headers. M and L build nested values, TextsOf makes key lists comparable, and CodeOf turns
 * an expected throw into an error code. Larger tests walk tables of cases, running one operation
 * per row and comparing the result with the row's expectation. Where the outcome depends on walk
 * order, the checks accept a set of results instead of one. Cases that build cyclic values break
 * the cycle before they end, and deep-nesting cases run on a thread with a small stack.
 */
#include "qova/maps/strany.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qova/any/error.h"
#include "qova/testing/same_value.h"

namespace qova::maps {
namespace {

using any::Kind;
using any::Variant;

// A MapStrAny with the given members.
MapStrAny M(std::initializer_list<std::pair<const std::string, Variant>> members) {
  MapStrAny m = MakeMap();
  // Members go in through Set, so a key listed twice keeps its later value.
  for (const auto& [k, v] : members) m.Set(k, v);
  return m;
}

// Identity checks need one Variant kept in a local and used twice; calling this twice with equal
// items does not stand for the same content.
Variant L(any::ListStorage items) { return Variant::NewList(std::move(items)); }

// Needs a non-null list whose elements are texts. The list's order is kept, so comparing the
// result of Keys() also checks its sorting.
std::vector<std::string> TextsOf(const any::List& list) {
  std::vector<std::string> out;
  for (const Variant& v : *list) out.emplace_back(v.text());
  return out;
}

// Runs `fn` and gives the ErrorCode of the qova::Error it throws; fails the test when it throws
// nothing.
ErrorCode CodeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    // Other exception types are not caught here and pass on to the caller.
    return e.code();
  }
  // Reached when `fn` returned normally. ADD_FAILURE records the failure without leaving the
  // function, so a code must still be returned.
  ADD_FAILURE() << "no error raised";
  return ErrorCode::kGeneric;
}

// ---------------------------------------------------------------------------------------------
// Basic operations

TEST(MapStrAnyTest, MissingKeyAndNullValueDifferOnlyInHas) {
  // The member "n" exists and holds null, so Get gives null for it just as it does for a missing
  // key.
  MapStrAny m = M({{"n", nullptr}});
  EXPECT_TRUE(m.Get("missing").is_null());
  EXPECT_TRUE(m.Get("n").is_null());
  EXPECT_FALSE(m.Has("missing"));
  EXPECT_TRUE(m.Has("n"));
}

TEST(MapStrAnyTest, GetOrSetStoresOnlyForMissingKeys) {
  MapStrAny m = M({{"n", nullptr}, {"x", 1}});
  // The key is what counts, not its value: try_emplace finds "n" and leaves its null in place, so
  // 5 is dropped.
  EXPECT_TRUE(m.GetOrSet("n", 5).is_null());
  EXPECT_TRUE(m.Get("n").is_null());
  EXPECT_EQ(m.GetOrSet("x", 5), Variant(1));
  EXPECT_EQ(m.Get("x"), Variant(1));
  EXPECT_EQ(m.GetOrSet("new", 7), Variant(7));
  EXPECT_EQ(m.Get("new"), Variant(7));
  // "n", "x" and "new": the two calls on existing keys added nothing.
  EXPECT_EQ(m.Len(), 3);
}

TEST(MapStrAnyTest, GetAndDelAndDel) {
  MapStrAny m = M({{"a", 1}, {"b", 2}});
  EXPECT_TRUE(m.GetAndDel("missing").is_null());
  // A GetAndDel that finds nothing must leave both members in place.
  EXPECT_EQ(m.Len(), 2);
  EXPECT_EQ(m.GetAndDel("a"), Variant(1));
  EXPECT_FALSE(m.Has("a"));
  // Deleting a missing key is a no-op, so after "b" goes as well the map is empty.
  m.Del("missing");
  m.Del("b");
  EXPECT_TRUE(m.IsEmpty());
}

TEST(MapStrAnyTest, KeysSortByUnsignedBytesAndValuesFollow) {
  // The explicit length keeps the trailing NUL; the constructor without it would stop there and
  // give plain "a".
  const std::string nul_key("a\0", 2);
  MapStrAny m = M({{"b", 1}, {"B", 2}, {"a", 3}, {"ab", 4}, {"", 5}, {"\xff", 6}, {nul_key, 7}});
  // A prefix sorts before its extensions, so "a" precedes "a\0", which precedes "ab" because 0 is
  // below 'b'. Compared as signed char, "\xff" would be -1 and land before "B" instead of last.
  EXPECT_EQ(TextsOf(m.Keys()),
            (std::vector<std::string>{"", "B", "a", nul_key, "ab", "b", "\xff"}));
  // Kept in a local because begin() and end() must come from the same list, and a second Values()
  // call would build another.
  const any::List list = m.Values();
  std::vector<Variant> values(list->begin(), list->end());
  // The values are those stored for the sorted keys: "" has 5, "B" has 2, "a" has 3, and so on to
  // "\xff" with 6.
  EXPECT_EQ(values, (std::vector<Variant>{5, 2, 3, 7, 4, 1, 6}));
}

TEST(MapStrAnyTest, KeysAndValuesArePresentListsEvenWhenEmptyOrAbsent) {
  for (const MapStrAny& m : {MakeMap(), MapStrAny()}) {
    // Stops the test on a null list, since the lines below dereference the results.
    ASSERT_NE(m.Keys(), nullptr);
    ASSERT_NE(m.Values(), nullptr);
    EXPECT_TRUE(m.Keys()->empty());
    EXPECT_TRUE(m.Values()->empty());
  }
}

TEST(MapStrAnyTest, CopiesAndVariantsShareOneMap) {
  MapStrAny a = MakeMap();
  // Copies the handle, not the members, so the store through `b` shows up in `a`.
  MapStrAny b = a;
  b.Set("x", 1);
  EXPECT_EQ(a.Get("x"), Variant(1));

  Variant v = a;
  EXPECT_EQ(v.kind(), Kind::kMapStrAny);
  // The temporary handle disappears after the statement, but its store stays because it wrote into
  // the shared storage.
  MapStrAny::FromVariant(v).Set("y", 2);
  EXPECT_TRUE(a.Has("y"));

  Variant plain = Variant::NewPlainMap({{"p", 1}});
  // FromVariant accepts a plain map too and shares its storage, so "q" becomes visible through
  // `plain`.
  MapStrAny from_plain = MapStrAny::FromVariant(plain);
  from_plain.Set("q", 2);
  EXPECT_TRUE(plain.str_map()->contains("q"));

  // Two ways to an absent handle: a map Variant that itself holds no map, and a Variant of a kind
  // that is not a string-keyed map.
  EXPECT_TRUE(MapStrAny::FromVariant(Variant::FromMapStrAny(nullptr)).is_absent());
  EXPECT_TRUE(MapStrAny::FromVariant(L({})).is_absent());
  EXPECT_TRUE(MapStrAny().ToVariant().is_absent());
  // Absence does not erase the kind: the Variant still says it is a MapStrAny.
  EXPECT_EQ(MapStrAny().ToVariant().kind(), Kind::kMapStrAny);
}

// ---------------------------------------------------------------------------------------------
// An absent map, called directly and through a reference to the absent handle.

struct AbsentCase {
  const char* name;
  // Takes the interface type, so one operation can run on the handle itself and on a reference to
  // it.
  std::function<void(interfaces::MapStrAny&)> op;
  bool raises;  // with kAbsentMap
};

TEST(MapStrAnyTest, AbsentMapReadsAsEmptyAndRefusesStores) {
  MapStrAny one = M({{"x", 1}});
  MapStrAny empty = MakeMap();
  MapStrAny absent_arg;
  // The Range row's callback throws an int, so a single call of it would break the no-throw
  // expectation. Merge is listed three times because its outcome depends on whether a member
  // reaches Set.
  const std::vector<AbsentCase> cases = {
      {"Len", [](auto& m) { EXPECT_EQ(m.Len(), 0); }, false},
      {"IsEmpty", [](auto& m) { EXPECT_TRUE(m.IsEmpty()); }, false},
      {"Has", [](auto& m) { EXPECT_FALSE(m.Has("x")); }, false},
      {"Get", [](auto& m) { EXPECT_TRUE(m.Get("x").is_null()); }, false},
      {"GetAndDel", [](auto& m) { EXPECT_TRUE(m.GetAndDel("x").is_null()); }, false},
      {"Del", [](auto& m) { m.Del("x"); }, false},
      {"Range",
       [](auto& m) { m.Range([](const std::string&, const Variant&) -> bool { throw 1; }); },
       false},
      {"Keys", [](auto& m) { EXPECT_TRUE(m.Keys()->empty()); }, false},
      {"Values", [](auto& m) { EXPECT_TRUE(m.Values()->empty()); }, false},
      {"Merge nothing", [](auto& m) { m.Merge(); }, false},
      {"Merge empty and absent",
       [&](auto& m) {
         // Neither argument has a member, so Merge makes no call to Set and the absent target goes
         // unnoticed.
         m.Merge({&empty, &absent_arg});
       },
       false},
      {"Merge a member",
       [&](auto& m) {
         // The empty argument passes without effect; the "x" of `one` then reaches Set, which
         // throws.
         m.Merge({&empty, &one});
       },
       true},
      {"Set", [](auto& m) { m.Set("x", 1); }, true},
      {"GetOrSet", [](auto& m) { m.GetOrSet("x", 1); }, true},
  };
  for (const AbsentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that no case inherits a handle changed by an earlier one.
    MapStrAny absent;
    MapStrAnyRef ref(&absent);
    for (interfaces::MapStrAny* m : std::vector<interfaces::MapStrAny*>{&absent, &ref}) {
      if (c.raises) {
        EXPECT_EQ(CodeOf([&] { c.op(*m); }), ErrorCode::kAbsentMap);
      } else {
        EXPECT_NO_THROW(c.op(*m));
      }
      // Holds after reads and refused stores alike: no operation in the table quietly makes a map
      // for the handle.
      EXPECT_TRUE(absent.is_absent());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Merge

// Offers only Range; every other operation fails the test, proving Merge needs nothing else.
class RangeOnly : public interfaces::MapStrAny {
 public:
  // A vector keeps the given order, so Range hands the members out in a known sequence.
  explicit RangeOnly(std::vector<std::pair<std::string, Variant>> members)
      : members_(std::move(members)) {}
  void Range(const RangeFn& fn) const override {
    for (const auto& [k, v] : members_) {
      if (!fn(k, v)) return;
    }
  }
  // The remaining overrides exist to satisfy the interface and to report a failure if Merge calls
  // them.
  void Del(const std::string&) override { Fail(); }
  Variant Get(const std::string&) const override { return Fail(); }
  Variant GetAndDel(const std::string&) override { return Fail(); }
  Variant GetOrSet(const std::string&, Variant) override { return Fail(); }
  // The comma operator records the failure first and then yields a value of the required return
  // type.
  bool Has(const std::string&) const override { return Fail(), false; }
  bool IsEmpty() const override { return Fail(), false; }
  any::List Keys() const override { return Fail(), nullptr; }
  std::int64_t Len() const override { return Fail(), 0; }
  using interfaces::MapStrAny::Merge;
  void Merge(std::span<const interfaces::MapStrAny* const>) override { Fail(); }
  void Set(const std::string&, Variant) override { Fail(); }
  any::List Values() const override { return Fail(), nullptr; }

 private:
  // Returns a Variant so that overrides with that return type can pass it straight on. ADD_FAILURE
  // is used because it does not return from the function, as FAIL would, which needs a void one.
  static Variant Fail() {
    ADD_FAILURE() << "Merge used more than Range";
    return Variant();
  }
  std::vector<std::pair<std::string, Variant>> members_;
};

TEST(MapStrAnyMergeTest, LaterArgumentsWin) {
  MapStrAny m = M({{"x", 0}, {"z", 4}});
  MapStrAny first = M({{"x", 1}});
  RangeOnly second({{"x", 2}, {"y", 3}});
  // Arguments are applied left to right: "x" goes from 0 to 1 to 2, "y" is added, and "z" keeps 4
  // because no argument mentions it.
  m.Merge({&first, &second});
  EXPECT_EQ(m.ToVariant(), M({{"x", 2}, {"y", 3}, {"z", 4}}).ToVariant());
}

TEST(MapStrAnyMergeTest, NothingToCopyChangesNothing) {
  MapStrAny m = M({{"x", 0}});
  MapStrAny empty = MakeMap();
  MapStrAny absent;
  m.Merge();
  m.Merge({&empty, &absent});
  // Merging a map into itself works because Range walks a snapshot of the keys while Set writes
  // back the same values.
  m.Merge({&m});
  MapStrAnyRef self(&m);
  // The same self-merge, with the argument reaching the map through a reference.
  m.Merge({&self});
  EXPECT_EQ(m.ToVariant(), M({{"x", 0}}).ToVariant());
}

TEST(MapStrAnyMergeTest, NullArgumentRaisesAfterEarlierOnesMerged) {
  MapStrAny m = MakeMap();
  MapStrAny first = M({{"a", 1}});
  MapStrAny last = M({{"b", 2}});
  // The arguments are taken in order: `first` is copied, the null pointer throws, and `last` is
  // not reached. Nothing is rolled back, so "a" stays.
  EXPECT_EQ(CodeOf([&] { m.Merge({&first, nullptr, &last}); }), ErrorCode::kNullReference);
  EXPECT_TRUE(m.Has("a"));
  EXPECT_FALSE(m.Has("b"));

  // A vector converts to the span overload of Merge, while the braced calls above go through the
  // initializer_list one.
  std::vector<const interfaces::MapStrAny*> args = {&last};
  m.Merge(args);
  EXPECT_TRUE(m.Has("b"));
}

TEST(MapStrAnyMergeTest, NullReferenceArgumentRaisesThroughItsRange) {
  MapStrAny m = MakeMap();
  MapStrAnyRef null_ref(nullptr);
  // The argument pointer itself is not null, so it passes Merge's own check. The error comes from
  // the reference's Range and carries the same code.
  EXPECT_EQ(CodeOf([&] { m.Merge({&null_ref}); }), ErrorCode::kNullReference);
}

// ---------------------------------------------------------------------------------------------
// Range

MapStrAny Numbered(int n) {
  MapStrAny m = MakeMap();
  // Keys run from "k0" to "k" followed by n-1, each holding its own index as value.
  for (int i = 0; i < n; ++i) m.Set("k" + std::to_string(i), i);
  return m;
}

TEST(MapStrAnyRangeTest, VisitsEachMemberOnceAndStopsOnFalse) {
  MapStrAny m = Numbered(50);
  std::map<std::string, int> seen;
  m.Range([&](const std::string& k, const Variant& v) {
    // Reading the map inside the callback is allowed, and the value handed over must match what a
    // lookup gives at that moment.
    EXPECT_EQ(v, m.Get(k));
    ++seen[k];
    return true;
  });
  // The size shows that no member was left out; the counts below show that none came twice.
  EXPECT_EQ(seen.size(), 50u);
  for (const auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;

  int calls = 0;
  // Counts the call and then returns false, so a walk that ignored the result would count 50.
  m.Range([&](const std::string&, const Variant&) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
}

TEST(MapStrAnyRangeTest, MembersDeletedBeforeTheirTurnAreNotVisited) {
  MapStrAny m = Numbered(50);
  std::vector<std::string> visited;
  m.Range([&](const std::string& k, const Variant&) {
    visited.push_back(k);
    // Keys() gives a separate list, so deleting members does not disturb this inner loop. The
    // local keeps the list alive while it runs.
    const any::List keys = m.Keys();
    for (const Variant& other : *keys) {
      if (other.text() != k) m.Del(std::string(other.text()));
    }
    return true;
  });
  // The first visit deletes the other 49 members. Their keys are still in the walk's snapshot, but
  // the lookup at their turn fails and they are skipped.
  EXPECT_EQ(visited.size(), 1u);
  EXPECT_EQ(m.Len(), 1);
}

TEST(MapStrAnyRangeTest, ReplacedMembersAreVisitedWithTheirNewValue) {
  MapStrAny m = Numbered(50);
  bool first = true;
  int visits = 0;
  m.Range([&](const std::string& k, const Variant& v) {
    ++visits;
    // The first visit overwrites the 49 other members, so the later visits must show "new". A walk
    // that had copied the values at the start would show the old numbers.
    if (first) {
      first = false;
      const any::List keys = m.Keys();
      for (const Variant& other : *keys) {
        if (other.text() != k) m.Set(std::string(other.text()), "new");
      }
    } else {
      EXPECT_EQ(v, Variant("new")) << k;
    }
    return true;
  });
  // Replacing a value neither drops a member from the walk nor brings it round again.
  EXPECT_EQ(visits, 50);
}

TEST(MapStrAnyRangeTest, SurvivesGrowthAndSelfDeletionDuringTheWalk) {
  // Adding many members rehashes the table; deleting the member being visited and replacing
  // its value must not disturb the walk either.
  MapStrAny m = Numbered(100);
  std::map<std::string, int> seen;
  m.Range([&](const std::string& k, const Variant&) {
    ++seen[k];
    // The added keys contain "+", as in "k5+0", so they cannot collide with the 100 original keys.
    // If no added member is visited, the walk adds 2000 of them in total.
    for (int i = 0; i < 20; ++i) m.Set(k + "+" + std::to_string(i), i);
    m.Del(k);
    return true;
  });
  for (int i = 0; i < 100; ++i) {
    const std::string k = "k" + std::to_string(i);
    // An original key that was skipped would read as 0 here, since the lookup in `seen` inserts a
    // zero count for it.
    EXPECT_EQ(seen[k], 1) << k;
  }
  // Visiting added members is optional under the contract of Range, so the limit is one visit, not
  // exactly one.
  for (const auto& [k, n] : seen) EXPECT_LE(n, 1) << k;
}

TEST(MapStrAnyRangeTest, KeyAndValueStayValidAfterTheCallbackChangesTheMap) {
  // Long keys and text values live outside the members, so a reference into the map's storage
  // would dangle once the member is deleted, replaced or moved by growth.
  const std::string long_key(40, 'k');
  // Forty characters exceed the inline buffer of common std::string implementations, which puts
  // the text in its own allocation.
  const std::string long_text(40, 't');
  MapStrAny m = M({{long_key + "1", long_text + "1"}, {long_key + "2", long_text + "2"}});
  int checked = 0;
  m.Range([&](const std::string& k, const Variant& v) {
    // Independent copies made before the map changes, to compare the callback's arguments against
    // afterwards.
    const std::string key_before = k;
    const Variant value_before = v;
    // Replacing, deleting and then growing cover the three ways in which storage behind a
    // reference could go away during one call.
    m.Set(k, "replaced");
    m.Del(k);
    for (int i = 0; i < 300; ++i) m.Set(long_key + "+" + std::to_string(i), i);  // grows past order
    EXPECT_EQ(k, key_before);
    EXPECT_EQ(v, value_before);
    EXPECT_EQ(v.text().substr(0, 40), long_text);
    ++checked;
    return true;
  });
  // Both original members get their turn: the first visit adds keys with "+" and does not delete
  // the other original.
  EXPECT_EQ(checked, 2);
}

// ---------------------------------------------------------------------------------------------
// Reference forms

TEST(MapStrAnyRefTest, NullReferenceRaisesForEveryOperation) {
  MapStrAnyRef ref(nullptr);
  int calls = 0;
  // Flatten and UnFlatten reach the null check through Dot and UnDot. Merge is called without
  // arguments to show that the reference is checked even when there is nothing to copy.
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"Del", [&] { ref.Del("x"); }},
      {"Get", [&] { ref.Get("x"); }},
      {"GetAndDel", [&] { ref.GetAndDel("x"); }},
      {"GetOrSet", [&] { ref.GetOrSet("x", 1); }},
      {"Has", [&] { ref.Has("x"); }},
      {"IsEmpty", [&] { ref.IsEmpty(); }},
      {"Keys", [&] { ref.Keys(); }},
      {"Len", [&] { ref.Len(); }},
      {"Merge", [&] { ref.Merge(); }},
      {"Range", [&] { ref.Range([&](const std::string&, const Variant&) { return ++calls; }); }},
      {"Set", [&] { ref.Set("x", 1); }},
      {"Values", [&] { ref.Values(); }},
      {"Dot", [&] { ref.Dot(); }},
      {"Flatten", [&] { ref.Flatten(); }},
      {"UnDot", [&] { ref.UnDot(); }},
      {"UnFlatten", [&] { ref.UnFlatten(); }},
      {"SetUnDot", [&] { ref.SetUnDot("a.b", 1); }},
  };
  for (const auto& [name, op] : ops) {
    EXPECT_EQ(CodeOf(op), ErrorCode::kNullReference) << name;
  }
  // The reference is checked before the walk starts, so Range's callback must not have run.
  EXPECT_EQ(calls, 0);
}

TEST(MapStrAnyRefTest, ActsOnTheHandleItDesignates) {
  MapStrAny handle;
  MapStrAnyRef ref(&handle);
  // The reference is valid but its handle is absent, so the code is the handle's own error and not
  // kNullReference.
  EXPECT_EQ(CodeOf([&] { ref.SetUnDot("a.b", 1); }), ErrorCode::kAbsentMap);

  handle = MakeMap();  // the reference follows the handle, not the map it once held
  ref.SetUnDot("a.b", 1);
  ref.Set("c", 2);
  // "a.b" became a nested map under "a" and the dotted key is gone, which leaves two members.
  EXPECT_EQ(handle.ToVariant(), M({{"a", M({{"b", 1}})}, {"c", 2}}).ToVariant());
  EXPECT_EQ(ref.Dot().Get("a.b"), Variant(1));
  // Neither "a" nor "c" has a dot, so UnDot carries both over as they are.
  EXPECT_EQ(ref.UnDot().Len(), 2);
}

// ---------------------------------------------------------------------------------------------
// Dot

struct DotCase {
  const char* name;
  // May be empty or absent as well; the result must be a present map either way.
  MapStrAny source;
  // Expected members of the result; handle values must be the very same content.
  std::vector<std::pair<std::string, Variant>> expected;
};

std::vector<DotCase> DotCases() {
  std::vector<DotCase> cases;
  {
    // The nested values are named so that the expected list can hold the very Variants stored in
    // the source, as the same-content check requires.
    Variant innermost = M({{"c", 1}});
    Variant inner = M({{"b", innermost}});
    cases.push_back(
        {"nested maps", M({{"a", inner}}), {{"a", inner}, {"a.b", innermost}, {"a.b.c", 1}}});
  }
  {
    // List positions become path parts, giving "l.0" and "l.1". Text is not a container, so "xy"
    // is not split into characters.
    Variant list = L({10, 20});
    cases.push_back({"list and text",
                     M({{"l", list}, {"s", "xy"}}),
                     {{"l", list}, {"l.0", 10}, {"l.1", 20}, {"s", "xy"}}});
  }
  {
    // Empty and absent containers add nothing below themselves, but their own entries must still
    // be there.
    Variant empty = L({});
    Variant absent = Variant::FromList(nullptr);
    Variant absent_map = Variant::FromMapStrAny(nullptr);
    cases.push_back({"empty and absent containers",
                     M({{"l", empty}, {"n", absent}, {"m", absent_map}}),
                     {{"l", empty}, {"n", absent}, {"m", absent_map}}});
  }
  {
    // Bytes expand by position into Uint8 values: 'h' is 104 and 'i' is 105.
    Variant bytes = Variant::Bytes("hi");
    cases.push_back({"byte string",
                     M({{"b", bytes}}),
                     {{"b", bytes}, {"b.0", Variant::Uint8(104)}, {"b.1", Variant::Uint8(105)}}});
  }
  {
    // Keys that are not text are turned into their default text to form the path, so the integer 1
    // gives "k.1".
    Variant keyed = Variant::FromKeyedMap(
        any::MakeKeyedMap(any::KeyedMapStorage{{Variant(1), "x"}, {Variant(2), "y"}}));
    cases.push_back({"keyed map with integer keys",
                     M({{"k", keyed}}),
                     {{"k", keyed}, {"k.1", "x"}, {"k.2", "y"}}});
  }
  {
    // Float keys use the same text form: 1.0 loses its fraction and gives "k.1", while 1e6 gives
    // "k.1e+06".
    Variant keyed = Variant::FromKeyedMap(
        any::MakeKeyedMap(any::KeyedMapStorage{{Variant(1.0), "one"}, {Variant(1e6), "million"}}));
    cases.push_back({"keyed map with float keys",
                     M({{"k", keyed}}),
                     {{"k", keyed}, {"k.1", "one"}, {"k.1e+06", "million"}}});
  }
  {
    // Following the reference adds no path part, so the list's element appears directly as "p.0".
    Variant ref = Variant::NewRef(L({7}));
    cases.push_back({"reference to a list", M({{"p", ref}}), {{"p", ref}, {"p.0", 7}}});
  }
  {
    // After one step `ref2` is still a reference, `null_ref` leads nowhere and `ref_text` leads to
    // text. None of them is a container to expand, so each adds just its own entry.
    Variant ref2 = Variant::NewRef(Variant::NewRef(L({7})));
    Variant null_ref = Variant::FromRef(nullptr);
    Variant ref_text = Variant::NewRef("ab");
    cases.push_back({"references not followed further",
                     M({{"p", ref2}, {"n", null_ref}, {"t", ref_text}}),
                     {{"p", ref2}, {"n", null_ref}, {"t", ref_text}}});
  }
  {
    // Plain maps are expanded like MapStrAny ones, also when they sit inside a list.
    Variant plain = Variant::NewPlainMap({{"x", Variant::Int32(3)}});
    Variant l = L({plain});
    cases.push_back({"plain map in a list",
                     M({{"l", l}}),
                     {{"l", l}, {"l.0", plain}, {"l.0.x", Variant::Int32(3)}}});
  }
  {
    // Empty keys still get their dot: "" with position 0 gives ".0", the empty key below it gives
    // ".0.", and position 0 below that gives ".0..0".
    Variant innerlist = L({true});
    Variant plain = Variant::NewPlainMap({{"", innerlist}});
    Variant outer = L({plain});
    cases.push_back({"lists in maps in lists, empty key",
                     M({{"", outer}}),
                     {{"", outer}, {".0", plain}, {".0.", innerlist}, {".0..0", true}}});
  }
  cases.push_back({"empty source", MakeMap(), {}});
  // The result map is made before the walk, so an absent source still gives a present, empty map.
  cases.push_back({"absent source", MapStrAny(), {}});
  return cases;
}

TEST(MapStrAnyDotTest, Examples) {
  for (const DotCase& c : DotCases()) {
    SCOPED_TRACE(c.name);
    MapStrAny r = c.source.Dot();
    ASSERT_FALSE(r.is_absent());
    EXPECT_FALSE(r.SameMap(c.source));
    // The expected paths are looked up one by one below, so an equal count also rules out
    // unexpected extra ones.
    EXPECT_EQ(r.Len(), static_cast<std::int64_t>(c.expected.size()));
    for (const auto& [k, v] : c.expected) {
      // Checks for the same content, not equal content: a copied list or map under the right path
      // would not do.
      EXPECT_TRUE(testing::SameValue(r.Get(k), v)) << "key " << k;
    }
    EXPECT_TRUE(c.source.Flatten().ToVariant() == r.ToVariant());
  }
}

TEST(MapStrAnyDotTest, LeavesTheSourceUnchanged) {
  MapStrAny inner = M({{"b", L({1})}});
  MapStrAny source = M({{"a", inner}});
  source.Dot();
  EXPECT_EQ(source.Len(), 1);
  // Nested containers are read during the walk but not written, so the inner map gains no
  // flattened keys.
  EXPECT_EQ(inner.Len(), 1);
}

TEST(MapStrAnyDotTest, MeetingPathsKeepOneOfTheirValues) {
  Variant inner = M({{"b", 2}});
  MapStrAny r = M({{"a.b", 1}, {"a", inner}}).Dot();
  EXPECT_EQ(r.Len(), 2);
  EXPECT_TRUE(testing::SameValue(r.Get("a"), inner));
  // If "a" is walked first, its expansion stores 2 and the member "a.b" then overwrites it with 1;
  // in the other order 2 is stored last.
  EXPECT_TRUE(r.Get("a.b") == Variant(1) || r.Get("a.b") == Variant(2));

  // Two expansions meeting inside one member.
  r = M({{"a", Variant::NewPlainMap({{"b", M({{"c", 1}})}, {"b.c", 2}})}}).Dot();
  // Here the member "b" expands to "a.b.c" with 1, and the key "b.c" of the same plain map gives
  // that path again with 2.
  EXPECT_EQ(TextsOf(r.Keys()), (std::vector<std::string>{"a", "a.b", "a.b.c"}));
  EXPECT_TRUE(r.Get("a.b.c") == Variant(1) || r.Get("a.b.c") == Variant(2));
}

TEST(MapStrAnyDotTest, ValueThatContainsItselfIsStoredButNotExpandedAgain) {
  {
    MapStrAny self = M({{"x", 1}});
    // Stores the handle in its own map, making a cycle of length one.
    self.Set("self", self);
    MapStrAny r = self.Dot();
    // Dot counts the source itself as already being expanded, so "self" is stored and no "self.x"
    // appears.
    EXPECT_EQ(TextsOf(r.Keys()), (std::vector<std::string>{"self", "x"}));
    self.Del("self");  // break the cycle so the map can be freed
  }
  {
    // The list is held separately so that elements can be added after `l` already shares it;
    // element 0 then refers back to the list.
    auto list = any::MakeList();
    Variant l = Variant::FromList(list);
    list->push_back(Variant::NewRef(l));
    list->push_back(1);
    MapStrAny r = M({{"l", l}}).Dot();
    EXPECT_EQ(TextsOf(r.Keys()), (std::vector<std::string>{"l", "l.0", "l.1"}));
    // The entry is the reference as it was stored. Following it leads to a list already on the
    // path, so nothing appears below "l.0".
    EXPECT_EQ(r.Get("l.0").kind(), Kind::kRef);
    // Emptying the list removes the reference to itself and so breaks the cycle.
    list->clear();
  }
  {
    MapStrAny a = MakeMap();
    MapStrAny b = M({{"a", a}});
    // The two maps now contain each other, so a walk from either one comes back after two steps.
    a.Set("b", b);
    MapStrAny r = M({{"x", a}, {"y", b}}).Dot();
    // Under "x" the walk stops at "x.b.a", which is map `a` again. The check covers just the
    // current path, so the same maps are expanded once more under "y".
    EXPECT_EQ(TextsOf(r.Keys()),
              (std::vector<std::string>{"x", "x.b", "x.b.a", "y", "y.a", "y.a.b"}));
    EXPECT_TRUE(testing::SameValue(r.Get("x.b.a"), a));
    a.Del("b");
  }
}

// Runs `fn` on a thread with a small stack, so that recursion proportional to the nesting depth
// would overflow it.
void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 128 KiB, far less than a usual default thread stack.
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t t;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // `fn` travels through the void pointer.
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  // Joining before returning keeps `fn` and what it captured alive for the thread, and makes its
  // results visible to the caller.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(MapStrAnyDotTest, DeepNestingDoesNotUseTheCallStack) {
  constexpr int kDepth = 3000;
  Variant v = 1;
  // Each pass wraps the previous value in a one-element list, so the number 1 ends up 3000 lists
  // deep.
  for (int i = 0; i < kDepth; ++i) v = L({v});
  MapStrAny source = M({{"x", v}});
  std::int64_t len = 0;
  bool has_deepest = false;
  std::string deepest = "x";
  // Builds the path to the innermost value: "x" followed by ".0" once per list.
  for (int i = 0; i < kDepth; ++i) deepest += ".0";
  // The thread stores plain results in outer locals, and the expectations run after it has been
  // joined.
  OnSmallStack([&] {
    MapStrAny r = source.Dot();
    len = r.Len();
    has_deepest = r.Get(deepest) == Variant(1);
  });
  // One entry for "x" and one for each of the 3000 steps below it, 3001 in total.
  EXPECT_EQ(len, kDepth + 1);
  EXPECT_TRUE(has_deepest);
}

// ---------------------------------------------------------------------------------------------
// SetUnDot

struct SetUnDotCase {
  const char* name;
  MapStrAny given;
  std::string key;
  Variant value;
  Variant expected;  // compared deeply, kinds included
};

TEST(MapStrAnySetUnDotTest, Examples) {
  // A MapStrAny under the head is kept and extended; a plain map, list or number there is
  // replaced. Splitting at the first dot may leave empty parts: "a..b" gives head "a" and tail
  // ".b", whose own head is empty. The last row shows that unfolding follows the key alone: "c.d"
  // inside the stored value stays as it is.
  const std::vector<SetUnDotCase> cases = {
      {"into empty", MakeMap(), "a.b.c", 1, M({{"a", M({{"b", M({{"c", 1}})}})}})},
      {"takes over a MapStrAny", M({{"a", M({{"x", 1}})}}), "a.b", 2,
       M({{"a", M({{"x", 1}, {"b", 2}})}})},
      {"replaces a plain value", M({{"a", 5}}), "a.b", 2, M({{"a", M({{"b", 2}})}})},
      {"replaces a plain map", M({{"a", Variant::NewPlainMap({{"x", 1}})}}), "a.b", 2,
       M({{"a", M({{"b", 2}})}})},
      {"replaces a list", M({{"a", L({1})}}), "a.0", 2, M({{"a", M({{"0", 2}})}})},
      {"removes the dotted member", M({{"a.b", 1}}), "a.b", 2, M({{"a", M({{"b", 2}})}})},
      {"unfolds the taken-over map's keys", M({{"a", M({{"x.y", 1}})}}), "a.b", 2,
       M({{"a", M({{"x", M({{"y", 1}})}, {"b", 2}})}})},
      {"empty head", MakeMap(), ".a", 1, M({{"", M({{"a", 1}})}})},
      {"empty tail", MakeMap(), "a.", 1, M({{"a", M({{"", 1}})}})},
      {"empty middle", MakeMap(), "a..b", 1, M({{"a", M({{"", M({{"b", 1}})}})}})},
      {"only a dot", MakeMap(), ".", 1, M({{"", M({{"", 1}})}})},
      {"no dot is Set", M({{"a", 1}}), "a", M({{"x.y", 1}}), M({{"a", M({{"x.y", 1}})}})},
      {"stored values are not unfolded", MakeMap(), "a.b", M({{"c.d", 1}}),
       M({{"a", M({{"b", M({{"c.d", 1}})}})}})},
  };
  for (const SetUnDotCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the handle, so the call writes into the row's own map; each row is used once.
    MapStrAny m = c.given;
    m.SetUnDot(c.key, c.value);
    EXPECT_EQ(m.ToVariant(), c.expected);
  }
}

TEST(MapStrAnySetUnDotTest, WritesIntoTheTakenOverMapItself) {
  MapStrAny inner = M({{"x", 1}});
  MapStrAny m = M({{"a", inner}});
  m.SetUnDot("a.b", 2);
  // The member under "a" is still the caller's map and not a copy, which is why `inner` gains "b"
  // as well.
  EXPECT_TRUE(MapStrAny::FromVariant(m.Get("a")).SameMap(inner));
  EXPECT_EQ(inner.Get("b"), Variant(2));
}

TEST(MapStrAnySetUnDotTest, AbsentMapsRaiseAndStoreNothing) {
  MapStrAny absent;
  EXPECT_EQ(CodeOf([&] { absent.SetUnDot("a.b", 1); }), ErrorCode::kAbsentMap);
  // A key without a dot ends in a plain Set, which refuses an absent map with the same code.
  EXPECT_EQ(CodeOf([&] { absent.SetUnDot("a", 1); }), ErrorCode::kAbsentMap);
  EXPECT_TRUE(absent.is_absent());

  MapStrAny m = M({{"a", MapStrAny()}});
  // The absent MapStrAny under "a" is taken over like a present one, so storing the tail "b" into
  // it throws. That happens before `m` is written, so `m` stays equal to its starting state.
  EXPECT_EQ(CodeOf([&] { m.SetUnDot("a.b", 1); }), ErrorCode::kAbsentMap);
  EXPECT_EQ(m.ToVariant(), M({{"a", MapStrAny()}}).ToVariant());
}

TEST(MapStrAnySetUnDotTest, OverlappingDottedKeysOfATakenOverMapDependOnOrder) {
  MapStrAny m = M({{"a", M({{"x.y", 7}, {"x.y.z", 8}})}});
  m.SetUnDot("a.b", 1);
  const Variant x = MapStrAny::FromVariant(m.Get("a")).Get("x");
  const Variant deep = M({{"y", M({{"z", 8}})}});
  const Variant shallow = M({{"y", 7}});
  // With "x.y" first, "x.y.z" then replaces 7 by a new map holding "z", giving the deep form. With
  // "x.y.z" first, "x.y" then overwrites that map with 7.
  EXPECT_TRUE(x == deep || x == shallow) << "unexpected x";
  // Whichever order applied, both dotted keys are gone and the new "b" stands beside "x".
  EXPECT_EQ(TextsOf(MapStrAny::FromVariant(m.Get("a")).Keys()),
            (std::vector<std::string>{"b", "x"}));
}

// The unfolding runs on a thread with a small stack, where a few thousand levels of recursion
// would overflow.
TEST(MapStrAnySetUnDotTest, AnyNumberOfDotsUnfoldsAndAMapHoldingItselfRaises) {
  // More dots than the old recursion allowed (1000).
  for (const int dots : {1200, 4000}) {
    SCOPED_TRACE(dots);
    std::string key = "k";
    // Adds one dot per pass, so the key has dots + 1 parts and needs that many nested maps, the
    // outermost being `m`.
    for (int i = 0; i < dots; ++i) key += ".k";
    MapStrAny m = MakeMap();
    MapStrAny undone;
    OnSmallStack([&] {
      // Both ways into the unfolding run on the small stack: a direct SetUnDot, and UnDot of a map
      // with one dotted key.
      m.SetUnDot(key, 1);
      MapStrAny source = MakeMap();
      source.Set(key, 1);
      undone = source.UnDot();
    });
    // One member "k" at every level, the value at the bottom.
    int one_member_levels = 0;
    MapStrAny at = m;
    for (int i = 0; i < dots; ++i) {
      // A length of 1 also shows that the dotted tail stored at this level was removed once it had
      // been unfolded.
      one_member_levels += at.Len() == 1 ? 1 : 0;
      at = MapStrAny::FromVariant(at.Get("k"));
    }
    EXPECT_EQ(one_member_levels, dots);
    EXPECT_EQ(at.Len(), 1);
    EXPECT_EQ(at.Get("k"), Variant(1));
    // UnDot goes the same way (compared here: deep equality recurses).
    EXPECT_EQ(undone.ToVariant(), m.ToVariant());
    // Dropping them costs no stack either.
    OnSmallStack([&] {
      // Assigning absent handles releases the nested maps inside the thread, so a recursive
      // release would run on the small stack too.
      m = MapStrAny();
      undone = MapStrAny();
      at = MapStrAny();
    });
  }

  // "x" holds the map itself, so unfolding "x.y" takes over the same map again and again.
  MapStrAny self = MakeMap();
  self.Set("x", self);
  self.Set("x.y", 1);
  // The first step takes over the map itself and starts walking its members. There "x.y" is met
  // again and would take over the map whose walk is still under way, which raises the error.
  EXPECT_THROW(self.SetUnDot("x.y", 1), Error);
  // Removes the map from itself so that it can be freed.
  self.Del("x");
}

// ---------------------------------------------------------------------------------------------
// UnDot

TEST(MapStrAnyUnDotTest, BuildsNestedMaps) {
  MapStrAny source = M({{"a.x", 1}, {"a.y", 2}, {"b", 3}});
  MapStrAny r = source.UnDot();
  // Whichever of "a.x" and "a.y" comes second takes over the map made for the first, so the result
  // does not depend on the order.
  EXPECT_EQ(r.ToVariant(), M({{"a", M({{"x", 1}, {"y", 2}})}, {"b", 3}}).ToVariant());
  // The source has no "a" member to take over, so the nested map is new and the source keeps its
  // three dotted keys.
  EXPECT_EQ(source.Len(), 3);
  EXPECT_EQ(source.UnFlatten().ToVariant(), r.ToVariant());
  for (const MapStrAny& empty : {MakeMap(), MapStrAny()}) {
    MapStrAny u = empty.UnDot();
    EXPECT_FALSE(u.is_absent());
    EXPECT_TRUE(u.IsEmpty());
  }
}

TEST(MapStrAnyUnDotTest, UndoesDotOfNestedMapStrAny) {
  MapStrAny inner = M({{"b", 1}});
  MapStrAny r = M({{"a", inner}}).Dot().UnDot();
  EXPECT_EQ(TextsOf(r.Keys()), (std::vector<std::string>{"a"}));
  // The flattened map holds both "a" and "a.b". If "a" comes first, "a.b" writes 1 back into
  // `inner`; if it comes last, `inner` replaces the map made for "a.b". Either way `inner` ends up
  // under "a", unchanged.
  EXPECT_TRUE(MapStrAny::FromVariant(r.Get("a")).SameMap(inner));
  EXPECT_EQ(inner.ToVariant(), M({{"b", 1}}).ToVariant());
}

TEST(MapStrAnyUnDotTest, OrderDependentResultsStayWithinTheAllowedOutcomes) {
  struct Case {
    const char* name;
    MapStrAny source;
    std::vector<Variant> allowed_a;  // what "a" may end up as
  };
  Variant list = L({1, 2});
  Variant plain = Variant::NewPlainMap({{"x", 1}, {"y", 2}});
  // The position of "a" in the walk decides. Last, the original value stays; first, the dotted
  // keys replace it with a full map. In between, it discards what was built so far and the next
  // dotted key starts a new map, leaving one entry such as "1" with 2.
  const std::vector<Case> cases = {
      {"list flattened",
       M({{"a", list}}).Dot(),
       {list, M({{"0", 1}, {"1", 2}}), M({{"0", 1}}), M({{"1", 2}})}},
      {"plain map flattened",
       M({{"a", plain}}).Dot(),
       {plain, M({{"x", 1}, {"y", 2}}), M({{"x", 1}}), M({{"y", 2}})}},
      {"value and dotted key", M({{"a", 5}, {"a.b", 1}}), {5, M({{"b", 1}})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sources hold no nested MapStrAny that UnDot could write into, so repeated runs start
    // from the same state.
    for (int run = 0; run < 5; ++run) {
      MapStrAny r = c.source.UnDot();
      EXPECT_EQ(TextsOf(r.Keys()), (std::vector<std::string>{"a"}));
      const Variant a = r.Get("a");
      bool ok = false;
      for (const Variant& allowed : c.allowed_a) ok = ok || a == allowed;
      EXPECT_TRUE(ok);
      if (a.kind() == Kind::kList || a.kind() == Kind::kPlainMap) {
        // When the original container survives, it must be the source's own content and not an
        // equal copy.
        EXPECT_TRUE(testing::SameValue(a, c.source.Get("a")));
      }
    }
  }
}

TEST(MapStrAnyUnDotTest, MayWriteIntoTheSourcesNestedMap) {
  MapStrAny inner = M({{"x", 1}});
  MapStrAny source = M({{"a", inner}, {"a.y", 2}});
  MapStrAny r = source.UnDot();
  // "a" walked first: the source's own map takes "y"; walked last: it replaces the new map.
  EXPECT_TRUE(MapStrAny::FromVariant(r.Get("a")).SameMap(inner));
  EXPECT_TRUE(inner.ToVariant() == M({{"x", 1}}).ToVariant() ||
              inner.ToVariant() == M({{"x", 1}, {"y", 2}}).ToVariant());
  // Storing under the head and removing the dotted key happen in the result map, so the source
  // keeps both "a" and "a.y".
  EXPECT_EQ(source.Len(), 2);
}

}  // namespace
}  // namespace qova::maps
