#include "qova/any/variant.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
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
      {"MapStrAny", Variant::FromMapStrAny(nullptr),
       Variant::FromMapStrAny(std::make_shared<StrMapStorage>())},
      {"keyed map", Variant::FromKeyedMap(nullptr),
       Variant::FromKeyedMap(std::make_shared<KeyedMapStorage>())},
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
  EXPECT_EQ(list.list().get(), list_copy.list().get());

  Variant map = Variant::NewPlainMap();
  Variant map_copy = map;
  (*map_copy.str_map())["k"] = Variant(true);
  ASSERT_EQ(map.str_map()->count("k"), 1u);
  EXPECT_TRUE(map.str_map()->at("k").as_bool());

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
      {Variant::FromMapStrAny(std::make_shared<StrMapStorage>(members)),
       Variant::NewPlainMap(members)},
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
  auto nested = [] {
    return Variant::NewList({Variant(1.0), Variant::NewPlainMap({{"k", Variant::Bytes("\x01")}}),
                             Variant::NewRef(Variant("r"))});
  };
  EXPECT_TRUE(nested() == nested());  // different handles, same content

  Variant changed = nested();
  (*changed.list())[1].str_map()->at("k") = Variant::Bytes("\x02");
  EXPECT_FALSE(changed == nested());

  Variant other_ref = nested();
  *(*other_ref.list())[2].ref() = Variant("s");
  EXPECT_FALSE(other_ref == nested());

  EXPECT_TRUE(Variant::Uint64(UINT64_MAX) == Variant::Uint64(UINT64_MAX));
  EXPECT_FALSE(Variant::Int32(-1) == Variant::Int32(1));
}

TEST(VariantTest, AccessorOfTheWrongKindThrows) {
  try {
    (void)Variant("text").as_float64();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kType);
  }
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
         auto m = std::make_shared<StrMapStorage>();
         m->emplace("", std::move(inner));
         return Variant::FromMapStrAny(std::move(m));
       }},
      {"keyed map value",
       [](Variant inner) {
         return Variant::FromKeyedMap(
             std::make_shared<KeyedMapStorage>(KeyedMapStorage{{Variant(1), std::move(inner)}}));
       }},
      {"keyed map key",
       [](Variant inner) {
         return Variant::FromKeyedMap(
             std::make_shared<KeyedMapStorage>(KeyedMapStorage{{std::move(inner), Variant(1)}}));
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
    v = Variant::NewList({std::move(v), i == kDeep / 4 ? shared : Variant(i)});
  }
  // A handle to the middle of the chain, taken by walking down from the top.
  const Variant* p = &v;
  for (int i = 0; i < kDeep / 2; ++i) p = &(*p->list())[0];
  Variant middle = *p;
  const std::size_t below = kDeep / 2;

  v = Variant();
  ASSERT_EQ(middle.list()->size(), 2u);
  const Variant* q = &middle;
  std::size_t depth = 0;
  while (q->kind() == Kind::kList && q->list() != shared.list()) {
    q = &(*q->list())[0];
    ++depth;
  }
  EXPECT_EQ(depth, below);
  ASSERT_EQ(shared.list()->size(), 1u);
  EXPECT_EQ((*shared.list())[0].text(), "kept");
  EXPECT_EQ(shared.list().use_count(), 3);  // `shared`, the bottom of `middle`, one member
  middle = Variant();
  EXPECT_EQ(shared.list().use_count(), 1);
}

TEST(VariantTest, AssigningAPartOfAValueToItself) {
  Variant v = Variant::NewList({Variant::NewList({Variant("inner")}), Variant(1)});
  v = (*v.list())[0];  // copy of a member of the old value
  ASSERT_EQ(v.kind(), Kind::kList);
  EXPECT_EQ((*v.list())[0].text(), "inner");

  Variant r = Variant::NewRef(Variant::NewRef(Variant("cell")));
  r = std::move(*r.ref());  // moved out of the cell that the old value owns
  ASSERT_EQ(r.kind(), Kind::kRef);
  EXPECT_EQ(r.ref()->text(), "cell");

  Variant moved_from = Variant::NewList();
  Variant taken = std::move(moved_from);
  EXPECT_TRUE(taken.list() != nullptr);
  Variant& self = taken;
  taken = std::move(self);
  EXPECT_TRUE(taken.list() != nullptr);
}

}  // namespace
}  // namespace qova::any
