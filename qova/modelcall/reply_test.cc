// Reply: each kind of value is encoded and tagged so that the host's Value gives it back.
#include "qova/modelcall/reply.h"

#include <cmath>
#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "qova/any/text.h"
#include "qova/maps/strany.h"
#include "qova/modelcall/response.h"

namespace qova::modelcall {
namespace {

using any::Kind;
using any::Variant;

// Sends each value through Reply and then Value, checking the encoded form in between, so an error
// in one half cannot be hidden by a matching error in the other.
TEST(ReplyTest, TagsEachKindSoThatValueGivesItBack) {
  maps::MapStrAny m = maps::MakeMap();
  m.Set("k", Variant::NewList({1, "a"}));
  struct Case {
    const char* name;
    Variant value;
    // Null skips the text comparison: the bytes row begins with a zero byte, at which a C string
    // would end. That row is checked through its decoded text instead.
    const char* bytes;  // the Response's bytes
    const char* type;
    // Can differ from the input's kind, because the tag keeps only the family: a Uint8 returns as
    // kInt, a Float32 as kFloat64 and a plain map as kMapStrAny.
    Kind back;         // the kind Value gives
    const char* text;  // DefaultText of what Value gives
  };
  // Some rows pin details of the encoding. Widened to double, 0.1f would print as
  // 0.10000000149011612, so "0.1" shows that the 32-bit digits are used. The plain map is given b
  // before a and comes out sorted, with "<" escaped.
  const Case cases[] = {
      {"text", Variant("a \"b\"\n"), "a \"b\"\n", "string", Kind::kText, "a \"b\"\n"},
      {"empty text", Variant(""), "", "string", Kind::kText, ""},
      {"integer", Variant(-42), "-42", "int", Kind::kInt, "-42"},
      {"int64 max", Variant::Int64(INT64_MAX), "9223372036854775807", "int", Kind::kInt,
       "9223372036854775807"},
      {"uint8", Variant::Uint8(200), "200", "int", Kind::kInt, "200"},
      {"float", Variant(2.5), "2.5", "float", Kind::kFloat64, "2.5"},
      {"float 1e6", Variant(1e6), "1e+06", "float", Kind::kFloat64, "1e+06"},
      {"float32 0.1", Variant::Float32(0.1f), "0.1", "float", Kind::kFloat64, "0.1"},
      {"float NaN", Variant(std::nan("")), "NaN", "float", Kind::kFloat64, "NaN"},
      {"float -inf", Variant(-std::numeric_limits<double>::infinity()), "-Inf", "float",
       Kind::kFloat64, "-Inf"},
      {"boolean", Variant(true), "true", "interface", Kind::kBool, "true"},
      {"null", Variant(), "null", "interface", Kind::kNull, "<nil>"},
      {"list", Variant::NewList({1, "x", nullptr}), "[1,\"x\",null]", "array", Kind::kList,
       "[1 x <nil>]"},
      {"absent list", Variant::FromList(nullptr), "null", "array", Kind::kList, "[]"},
      {"map", Variant(m), "{\"k\":[1,\"a\"]}", "map", Kind::kMapStrAny, "map[k:[1 a]]"},
      {"plain map", Variant::NewPlainMap({{"b", 1}, {"a", "<"}}), "{\"a\":\"\\u003c\",\"b\":1}",
       "map", Kind::kMapStrAny, "map[a:< b:1]"},
      {"bytes", Variant::Bytes(std::string("\x00\xff", 2)), nullptr, "bytes", Kind::kBytes,
       "[0 255]"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<Response>> r = Reply(c.value);
    // ASSERT rather than EXPECT here and on the pointers, since the lines after them dereference
    // the result.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    ASSERT_NE(r.value(), nullptr) << c.name;
    EXPECT_EQ(r.value()->Type, c.type) << c.name;
    ASSERT_NE(r.value()->Bytes, nullptr) << c.name;
    if (c.bytes != nullptr) {
      EXPECT_EQ(*r.value()->Bytes, c.bytes) << c.name;
    }
    Result<Variant> back = Value(*r.value());
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message();
    EXPECT_EQ(back->kind(), c.back) << c.name;
    EXPECT_EQ(any::DefaultText(back.value()), c.text) << c.name;
  }
}

// Compares the pointers themselves, since equal contents would also pass if Reply had made a copy.
TEST(ReplyTest, BytesKeepTheirStorageAndAbsence) {
  Variant bytes = Variant::Bytes("xyz");
  Result<std::unique_ptr<Response>> r = Reply(bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()->Bytes, bytes.bytes());  // the same storage, not a copy
  Result<std::unique_ptr<Response>> absent = Reply(Variant::FromBytes(nullptr));
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent.value()->Bytes, nullptr);
  EXPECT_EQ(absent.value()->Type, "bytes");
}

// A bare NaN succeeds as "float" text; inside a list it reaches the JSON encoder, which has no
// form for it, and the encoder's message must arrive unchanged.
TEST(ReplyTest, ValueWithoutAJSONFormIsAnError) {
  Result<std::unique_ptr<Response>> r = Reply(Variant::NewList({std::nan("")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace qova::modelcall
