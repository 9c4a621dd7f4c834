#include "qova/any/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "qova/any/error.h"

namespace qova::any {
namespace {

TEST(VariantTest, AbsentHandlesDifferFromEmptyOnes) {
  struct Case {
    const char* name;
    Variant absent;
    Variant empty;
  };
  const std::vector<Case> cases = {
      {"bytes", Variant::FromBytes(nullptr), Variant::Bytes("")},
      {"list", Variant::FromList(nullptr), Variant::NewList()},
      {"plain map", Variant::FromPlainMap(nullptr), Variant::NewPlainMap()},
      {"MapStrAny", Variant::FromMapStrAny(nullptr), Variant::FromMapStrAny(MakeStrMap())},
      {"keyed map", Variant::FromKeyedMap(nullptr), Variant::FromKeyedMap(MakeKeyedMap())},
      {"reference", Variant::FromRef(nullptr), Variant::NewRef(Variant())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.absent.is_absent());
    EXPECT_FALSE(c.empty.is_absent());
    EXPECT_EQ(c.absent.kind(), c.empty.kind());
    EXPECT_FALSE(c.absent == c.empty);
    EXPECT_FALSE(c.absent.is_null());
    EXPECT_TRUE(c.absent == c.absent);
  }
  // Scalars have no absent state; the empty text is simply a text.
  EXPECT_FALSE(Variant("").is_absent());
  EXPECT_FALSE(Variant().is_absent());
  EXPECT_TRUE(Variant().is_null());
}

TEST(VariantTest, CopiesShareTheHandle) {
  Variant list = Variant::NewList({Variant(1.0)});
  Variant list_copy = list;
  list_copy.list()->push_back(Variant("x"));
  EXPECT_EQ(list.list()->size(), 2u);
  // Handle identity is compared here, because == would also hold for two separate lists with equal
  // content.
  EXPECT_EQ(list.list().get(), list_copy.list().get());

  Variant map = Variant::NewPlainMap();
  Variant map_copy = map;
  (*map_copy.str_map())["k"] = Variant(true);
  // Fatal on failure, since at("k") on the next line would throw if the key had not reached the
  // original.
  ASSERT_EQ(map.str_map()->count("k"), 1u);
  EXPECT_TRUE(map.str_map()->at("k").as_bool());

  // Assigning through the copy's cell replaces kind and value together: the integer 1 becomes a
  // text, and the original handle sees it.
  Variant ref = Variant::NewRef(Variant(int64_t{1}));
  Variant ref_copy = ref;
  *ref_copy.ref() = Variant("changed");
  EXPECT_EQ(ref.ref()->text(), "changed");
}

TEST(VariantTest, KindIsPartOfTheValue) {
  StrMapStorage members = {{"a", Variant(1.0)}};
  const std::vector<std::pair<Variant, Variant>> different = {
      {Variant(5), Variant::Int32(5)},
      {Variant(5), Variant::Int64(5)},
      {Variant::Int64(5), Variant::Uint64(5)},
      {Variant::Int8(5), Variant::Int16(5)},
      {Variant(1.0), Variant(1.0f)},
      {Variant(1.0), Variant(1)},
      {Variant("1"), Variant::Bytes("1")},
      {Variant::FromMapStrAny(MakeStrMap(members)), Variant::NewPlainMap(members)},
      {Variant(), Variant::FromList(nullptr)},
      {Variant(false), Variant()},
  };
  for (const auto& [a, b] : different) {
    EXPECT_NE(a.kind(), b.kind());
    EXPECT_FALSE(a == b);
  }
  EXPECT_FALSE(IsSizedInt(Kind::kInt));
  EXPECT_TRUE(IsSizedInt(Kind::kInt64));
  EXPECT_EQ(SizedIntBits(Kind::kUint16), 16);
}

TEST(VariantTest, EqualityComparesContentDeeply) {
  // Every call allocates fresh handles, so two results can be equal only if the comparison
  // descends into the list, the map and the reference cell.
  auto nested = [] {
    return Variant::NewList({Variant(1.0), Variant::NewPlainMap({{"k", Variant::Bytes("\x01")}}),
                             Variant::NewRef(Variant("r"))});
  };
  EXPECT_TRUE(nested() == nested());  // different handles, same content

  // The edit is two levels down: element 1 is the map, and its "k" goes from byte 1 to byte 2.
  Variant changed = nested();
  (*changed.list())[1].str_map()->at("k") = Variant::Bytes("\x02");
  EXPECT_FALSE(changed == nested());

  // Element 2 is the reference. Its cell now holds "s" instead of "r", so equality must follow
  // references rather than stop at them.
  Variant other_ref = nested();
  *(*other_ref.list())[2].ref() = Variant("s");
  EXPECT_FALSE(other_ref == nested());

  EXPECT_TRUE(Variant::Uint64(UINT64_MAX) == Variant::Uint64(UINT64_MAX));
  EXPECT_FALSE(Variant::Int32(-1) == Variant::Int32(1));
}

TEST(VariantTest, AccessorOfTheWrongKindThrows) {
  try {
    (void)Variant("text").as_float64();
    // FAIL() records a failure and returns from the test; it does not end up in the catch block
    // below.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kType);
  }
  // The value 1 would fit a signed integer, yet as_int() refuses an unsigned kind. It does accept
  // the narrower signed kinds, as the Int8 check below shows.
  EXPECT_THROW((void)Variant::Uint8(1).as_int(), Error);
  EXPECT_THROW((void)Variant::NewList().str_map(), Error);
  EXPECT_EQ(Variant::Int8(-3).as_int(), -3);
}

// Each level of these values would be a few nested destructor calls if destruction recursed;
// 100000 levels is far beyond what the call stack holds in a debug build.
constexpr int kDeep = 100000;

TEST(VariantTest, DeepValuesAreDroppedWithoutRecursion) {
  struct Case {
    const char* name;
    Variant (*wrap)(Variant inner);
  };
  const Case cases[] = {
      {"list", [](Variant inner) { return Variant::NewList({std::move(inner)}); }},
      {"plain map",
       [](Variant inner) {
         return Variant::NewPlainMap({{"k", std::move(inner)}});
       }},
      {"MapStrAny",
       [](Variant inner) {
         auto m = MakeStrMap();
         m->emplace("", std::move(inner));
         return Variant::FromMapStrAny(std::move(m));
       }},
      {"keyed map value",
       [](Variant inner) {
         return Variant::FromKeyedMap(
             MakeKeyedMap(KeyedMapStorage{{Variant(1), std::move(inner)}}));
       }},
      {"keyed map key",
       [](Variant inner) {
         return Variant::FromKeyedMap(
             MakeKeyedMap(KeyedMapStorage{{std::move(inner), Variant(1)}}));
       }},
      {"reference", [](Variant inner) { return Variant::NewRef(std::move(inner)); }},
      {"mixed",
       [](Variant inner) {
         return Variant::NewRef(Variant::NewList({Variant("x"), std::move(inner)}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variant v = Variant::Bytes("leaf");
    for (int i = 0; i < kDeep; ++i) v = c.wrap(std::move(v));
    v = Variant();  // the whole chain goes here
    EXPECT_TRUE(v.is_null());
  }
}

TEST(VariantTest, DroppingADeepValueKeepsSharedPartsAlive) {
  Variant shared = Variant::NewList({Variant("kept")});
  Variant v = shared;
  for (int i = 0; i < kDeep; ++i) {
    // Step 25000 stores `shared` as its second member, next to the chain that already has `shared`
    // at its bottom. The other steps store a plain integer there.
    v = Variant::NewList({std::move(v), i == kDeep / 4 ? shared : Variant(i)});
  }
  // A handle to the middle of the chain, taken by walking down from the top.
  const Variant* p = &v;
  // The top list comes from step 99999, so 50000 moves down reach the one from step 49999. It has
  // 50000 levels above `shared` and still contains the member from step 25000.
  for (int i = 0; i < kDeep / 2; ++i) p = &(*p->list())[0];
  // The pointer leads into storage owned by `v`, so a handle must be copied out before `v` is
  // dropped.
  Variant middle = *p;
  const std::size_t below = kDeep / 2;

  // Frees the upper half. Teardown must stop at the list `middle` still holds and leave everything
  // beneath it untouched.
  v = Variant();
  ASSERT_EQ(middle.list()->size(), 2u);
  const Variant* q = &middle;
  std::size_t depth = 0;
  // `shared` is itself a list, so the handle comparison ends the walk there. Testing the kind
  // alone would step into it and count 50001.
  while (q->kind() == Kind::kList && q->list() != shared.list()) {
    q = &(*q->list())[0];
    ++depth;
  }
  EXPECT_EQ(depth, below);
  ASSERT_EQ(shared.list()->size(), 1u);
  EXPECT_EQ((*shared.list())[0].text(), "kept");
  // An exact count relies on list() returning the handle by reference; a returned copy would add
  // one.
  EXPECT_EQ(shared.list().use_count(), 3);  // `shared`, the bottom of `middle`, one member
  // Releases both the bottom of the chain and the member from step 25000, which leaves the local
  // handle alone.
  middle = Variant();
  EXPECT_EQ(shared.list().use_count(), 1);
}

TEST(VariantTest, AssigningAPartOfAValueToItself) {
  Variant v = Variant::NewList({Variant::NewList({Variant("inner")}), Variant(1)});
  // The source lives inside the list that `v` owns, so assignment must secure the new handle
  // before letting go of the old one.
  v = (*v.list())[0];  // copy of a member of the old value
  ASSERT_EQ(v.kind(), Kind::kList);
  EXPECT_EQ((*v.list())[0].text(), "inner");

  Variant r = Variant::NewRef(Variant::NewRef(Variant("cell")));
  // The same hazard with a move: releasing the old cell first would destroy the source before it
  // was read.
  r = std::move(*r.ref());  // moved out of the cell that the old value owns
  ASSERT_EQ(r.kind(), Kind::kRef);
  EXPECT_EQ(r.ref()->text(), "cell");

  Variant moved_from = Variant::NewList();
  Variant taken = std::move(moved_from);
  EXPECT_TRUE(taken.list() != nullptr);
  Variant& self = taken;
  // Source and target are one object, so a move that cleared its source last would lose the list.
  taken = std::move(self);
  EXPECT_TRUE(taken.list() != nullptr);
}

}  // namespace
}  // namespace qova::any

namespace qova::any {
namespace {

// Construction that would have to guess a kind does not compile.
static_assert(std::is_constructible_v<Variant, int>);
// Both long and long long are accepted, so std::int64_t works whichever of the two it names.
static_assert(std::is_constructible_v<Variant, long>);
static_assert(std::is_constructible_v<Variant, long long>);
static_assert(std::is_constructible_v<Variant, bool>);
static_assert(std::is_constructible_v<Variant, double>);
static_assert(std::is_constructible_v<Variant, float>);
// Character types would otherwise promote to an integer and silently become a number.
static_assert(!std::is_constructible_v<Variant, char>);
static_assert(!std::is_constructible_v<Variant, char8_t>);
static_assert(!std::is_constructible_v<Variant, wchar_t>);
// Small and unsigned integers have to go through a named factory such as Variant::Int8 or
// Variant::Uint64, which states the kind.
static_assert(!std::is_constructible_v<Variant, std::int8_t>);
static_assert(!std::is_constructible_v<Variant, std::int16_t>);
static_assert(!std::is_constructible_v<Variant, std::uint8_t>);
static_assert(!std::is_constructible_v<Variant, unsigned>);
static_assert(!std::is_constructible_v<Variant, std::uint64_t>);
static_assert(!std::is_constructible_v<Variant, std::size_t>);

TEST(VariantTest, ConstructionPicksTheKindItSays) {
  const std::vector<std::pair<Variant, Kind>> cases = {
      {Variant(5), Kind::kInt},
      {Variant(5L), Kind::kInt},
      {Variant(std::int64_t{5}), Kind::kInt},
      {Variant(true), Kind::kBool},
      {Variant(1.5), Kind::kFloat64},
      {Variant::Float64(1.5), Kind::kFloat64},
      {Variant(1.5f), Kind::kFloat32},
      {Variant::Float32(1.5), Kind::kFloat32},
      {Variant::NewList(), Kind::kList},
      {Variant::NewPlainMap(), Kind::kPlainMap},
      {Variant::NewMapStrAny(), Kind::kMapStrAny},
      {Variant::NewMapStrAny({{"k", 1}}), Kind::kMapStrAny},
  };
  for (const auto& [v, kind] : cases) EXPECT_EQ(v.kind(), kind) << KindName(kind);
  // The bare 1 in the braces becomes a Variant of kInt, just as Variant(1) does.
  EXPECT_EQ(Variant::NewMapStrAny({{"k", 1}}).str_map()->at("k"), Variant(1));
  EXPECT_FALSE(Variant::NewMapStrAny().is_absent());
}

// Each sized factory takes any integer type and keeps the value exactly, or throws.
TEST(VariantTest, SizedFactoriesCheckTheRange) {
  struct Case {
    const char* name;
    // Deferred so that a throwing factory runs inside the loop's try block, not while the table is
    // being built.
    std::function<Variant()> make;
    bool fits;
  };
  // Rows sit on both sides of the limits and mix signedness. Uint8(-1) must throw instead of
  // wrapping to 255, and Int64 must reject an unsigned 2^63. For Float32, 1e39 is beyond the
  // largest finite float, about 3.4e38, while infinity is representable and passes.
  const std::vector<Case> cases = {
      {"Int8(127)", [] { return Variant::Int8(127); }, true},
      {"Int8(-128)", [] { return Variant::Int8(-128); }, true},
      {"Int8(300)", [] { return Variant::Int8(300); }, false},
      {"Int8(-129)", [] { return Variant::Int8(-129); }, false},
      {"Int16(40000)", [] { return Variant::Int16(40000); }, false},
      {"Int32(2^31)", [] { return Variant::Int32(std::int64_t{1} << 31); }, false},
      {"Int32(-2^31)", [] { return Variant::Int32(-(std::int64_t{1} << 31)); }, true},
      {"Int64(2^63)", [] { return Variant::Int64(std::uint64_t{1} << 63); }, false},
      {"Int64(2^63-1u)", [] { return Variant::Int64((std::uint64_t{1} << 63) - 1); }, true},
      {"Uint8(255)", [] { return Variant::Uint8(255); }, true},
      {"Uint8(256)", [] { return Variant::Uint8(256); }, false},
      {"Uint8(-1)", [] { return Variant::Uint8(-1); }, false},
      {"Uint16(65536)", [] { return Variant::Uint16(65536); }, false},
      {"Uint32(-1)", [] { return Variant::Uint32(-1); }, false},
      {"Uint64(-1)", [] { return Variant::Uint64(-1); }, false},
      {"Uint64(2^64-1)", [] { return Variant::Uint64(~std::uint64_t{0}); }, true},
      {"Uint8(int8 -1)", [] { return Variant::Uint8(std::int8_t{-1}); }, false},
      {"Int8(uint8 200)", [] { return Variant::Int8(std::uint8_t{200}); }, false},
      {"Float32(1e39)", [] { return Variant::Float32(1e39); }, false},
      {"Float32(-1e39)", [] { return Variant::Float32(-1e39); }, false},
      {"Float32(inf)", [] { return Variant::Float32(HUGE_VAL); }, true},
      {"Float32(3e38)", [] { return Variant::Float32(3e38); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fits) {
      EXPECT_NO_THROW((void)c.make());
      continue;
    }
    try {
      (void)c.make();
      // Non-fatal, so the remaining rows still run after one of them fails to throw.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kRange);
      EXPECT_NE(e.message().find("does not fit in"), std::string::npos) << e.message();
    }
  }
  // The table shows only that fitting values do not throw; these lines check that the extremes
  // read back unchanged.
  EXPECT_EQ(Variant::Int8(-128).as_int(), -128);
  EXPECT_EQ(Variant::Uint64(~std::uint64_t{0}).as_uint(), ~std::uint64_t{0});
  EXPECT_EQ(Variant::Int64(std::int64_t{-7}), Variant::Int64(-7));
  try {
    (void)Variant::Int8(300);
    ADD_FAILURE() << "Int8(300) did not throw";
  } catch (const Error& e) {
    // The message carries the original argument, not its narrowed form, which would be 44 for 300
    // in eight bits.
    EXPECT_EQ(e.message(), "variant: 300 does not fit in int8");
  }
}

}  // namespace
}  // namespace qova::any
