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

}  // namespace
}  // namespace qova::any
