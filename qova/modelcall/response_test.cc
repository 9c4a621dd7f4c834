#include "qova/modelcall/response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qova::modelcall {
namespace {

using any::Kind;
using any::Variant;

Response Resp(std::string bytes, std::string type = "") {
  return Response{qova::any::MakeBytes(std::move(bytes)), std::move(type)};
}

TEST(InterfaceTest, ReadingTable) {
  struct Case {
    std::string text;
    Variant want;
  } cases[] = {
      {"5", Variant(5.0)},
      {"\"x\"", Variant("x")},
      {"null", Variant()},
      {" [1] ", Variant::NewList({Variant(1.0)})},
      {"true", Variant(true)},
      {"[]", Variant::NewList()},
      {"9007199254740993", Variant(9007199254740992.0)},
      {"{\"a\":{\"b\":1}}",
       Variant::NewPlainMap({{"a", Variant::NewPlainMap({{"b", Variant(1.0)}})}})},
  };
  for (const Case& c : cases) {
    Result<Variant> v = Interface(Resp(c.text));
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message();
    EXPECT_EQ(v.value(), c.want) << c.text;
  }
  for (const char* bad : {"", "1 2", "[1", "nul", "1e400"}) {
    EXPECT_FALSE(Interface(Resp(bad)).ok()) << bad;
  }
  EXPECT_FALSE(Interface(Response{}).ok());  // absent Bytes read as empty text
}

TEST(MapTest, Objects) {
  Result<maps::MapStrAny> m = Map(Resp("{\"args\":[1,\"a\"],\"name\":\"add\"}"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Len(), 2);
  EXPECT_EQ(m->Get("args"), Variant::NewList({Variant(1.0), Variant("a")}));
  EXPECT_EQ(m->Get("name"), Variant("add"));

  m = Map(Resp("{\"a\":1,\"a\":2}"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Get("a"), Variant(2.0));

  m = Map(Resp("{}"));
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->is_absent());
  EXPECT_EQ(m->Len(), 0);

  m = Map(Resp("null"));
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->is_absent());

  for (const char* bad : {"[1]", "\"s\"", "1", "true", "{", ""}) {
    m = Map(Resp(bad));
    EXPECT_FALSE(m.ok()) << bad;
    EXPECT_TRUE(m->is_absent()) << bad;
  }
}

TEST(MapTest, NestedObjectsStayPlainMaps) {
  maps::MapStrAny m = MustMap(Resp("{\"a\":{\"b\":1}}"));
  EXPECT_EQ(m.Get("a").kind(), Kind::kPlainMap);
  // SetUnDot takes over only MapStrAny members, so the plain map is replaced.
  m.SetUnDot("a.c", Variant(2.0));
  maps::MapStrAny a = maps::MapStrAny::FromVariant(m.Get("a"));
  EXPECT_EQ(m.Get("a").kind(), Kind::kMapStrAny);
  EXPECT_EQ(a.Len(), 1);
  EXPECT_EQ(a.Get("c"), Variant(2.0));
}

TEST(ArrayTest, Table) {
  Result<any::List> l = Array(Resp("null"));
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l.value(), nullptr);
  l = Array(Resp("[]"));
  ASSERT_TRUE(l.ok());
  ASSERT_NE(l.value(), nullptr);
  EXPECT_TRUE(l.value()->empty());
  l = Array(Resp("[1,{\"k\":null}]"));
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(Variant::FromList(l.value()),
            Variant::NewList({Variant(1.0), Variant::NewPlainMap({{"k", Variant()}})}));
  for (const char* bad : {"{}", "1", "[1,", ""}) {
    l = Array(Resp(bad));
    EXPECT_FALSE(l.ok()) << bad;
    EXPECT_EQ(l.value(), nullptr) << bad;
  }
}

TEST(ValueTest, Numbers) {
  struct Case {
    std::string type;
    std::string text;
    Variant want;
  } cases[] = {
      {"int", "42", Variant(std::int64_t{42})},
      {"integer", "2.5", Variant(std::int64_t{2})},
      {"int", "3.5", Variant(std::int64_t{4})},
      {"int", "1e20", Variant(std::numeric_limits<std::int64_t>::max())},
      {"int", "Inf", Variant(std::int64_t{0})},
      {"float", "0.1", Variant(0.1)},
      {"double", "2", Variant(2.0)},
  };
  for (const Case& c : cases) {
    Result<Variant> v = Value(Resp(c.text, c.type));
    ASSERT_TRUE(v.ok()) << c.type << " " << c.text;
    EXPECT_EQ(v.value(), c.want) << c.type << " " << c.text;
  }
  struct Bad {
    std::string type;
    std::string text;
  } raising[] = {{"int", "abc"},    {"int", ""},        {"int", "42\n"}, {"int", " 42"},
                 {"int", "\"42\""}, {"float", "1e400"}, {"double", "x"}};
  for (const Bad& c : raising) {
    EXPECT_THROW((void)Value(Resp(c.text, c.type)), Error) << c.type << " " << c.text;
  }
  EXPECT_THROW((void)Value(Response{nullptr, "int"}), Error);
}

TEST(ValueTest, Tags) {
  Result<Variant> v = Value(Resp("\"hi\"", "string"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), Variant("\"hi\""));
  EXPECT_EQ(Value(Response{nullptr, "string"}).value(), Variant(""));

  v = Value(Resp("{\"args\":[1,\"a\"],\"name\":\"add\"}", "map"));
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->kind(), Kind::kMapStrAny);
  maps::MapStrAny m = maps::MapStrAny::FromVariant(v.value());
  EXPECT_EQ(m.Get("args"), Variant::NewList({Variant(1.0), Variant("a")}));
  EXPECT_EQ(m.Get("name"), Variant("add"));

  v = Value(Resp("null", "map"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->kind(), Kind::kMapStrAny);
  EXPECT_TRUE(v->is_absent());
  v = Value(Resp("[1]", "map"));
  EXPECT_FALSE(v.ok());
  EXPECT_EQ(v->kind(), Kind::kMapStrAny);
  EXPECT_TRUE(v->is_absent());

  for (const char* tag : {"array", "slice"}) {
    v = Value(Resp("[true]", tag));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value(), Variant::NewList({Variant(true)}));
    v = Value(Resp("{}", tag));
    EXPECT_FALSE(v.ok());
    EXPECT_EQ(v->kind(), Kind::kList);
    EXPECT_TRUE(v->is_absent());
  }

  v = Value(Resp(" 7 ", "interface"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), Variant(7.0));
  EXPECT_FALSE(Value(Resp("", "interface")).ok());
}

TEST(ValueTest, OtherTagsGiveTheBytesThemselves) {
  for (const char* tag : {"Map", "INT", "json", "bytes", "", "String"}) {
    Response r = Resp("{not json", tag);
    Result<Variant> v = Value(r);
    ASSERT_TRUE(v.ok()) << tag;
    ASSERT_EQ(v->kind(), Kind::kBytes) << tag;
    EXPECT_EQ(v->bytes().get(), r.Bytes.get()) << tag;  // the same storage
  }
  Result<Variant> v = Value(Response{nullptr, "other"});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->kind(), Kind::kBytes);
  EXPECT_TRUE(v->is_absent());
}

// A record whose binding always fails with one fixed error object.
struct Faulty {};
const Error& FaultyError() {
  static const Error error("faulty record");
  return error;
}
Status QovaBind(const Variant&, Faulty*) { return FaultyError(); }

TEST(MustTest, ThrowsWhatThePlainFormGives) {
  struct Case {
    const char* what;
    std::function<std::optional<Error>()> plain;
    std::function<void()> must;
  } cases[] = {
      {"Interface", [] { return Interface(Resp("{")).maybe_error(); },
       [] { (void)MustInterface(Resp("{")); }},
      {"Map", [] { return Map(Resp("[1]")).maybe_error(); }, [] { (void)MustMap(Resp("[1]")); }},
      {"Array", [] { return Array(Resp("{}")).maybe_error(); },
       [] { (void)MustArray(Resp("{}")); }},
      {"Value", [] { return Value(Resp("[", "map")).maybe_error(); },
       [] { (void)MustValue(Resp("[", "map")); }},
      {"Bind",
       [] {
         int i = 0;
         return Bind(Resp("\"s\""), &i).maybe_error();
       },
       [] {
         int i = 0;
         MustBind(Resp("\"s\""), &i);
       }},
      {"Bind without a destination", [] { return Bind(Resp("[1")).maybe_error(); },
       [] { MustBind(Resp("[1")); }},
  };
  for (const Case& c : cases) {
    std::optional<Error> plain = c.plain();
    ASSERT_TRUE(plain.has_value()) << c.what;
    try {
      c.must();
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), plain->message()) << c.what;
      EXPECT_EQ(e.code(), plain->code()) << c.what;
    }
  }
  EXPECT_EQ(MustMap(Resp("{\"a\":1}")).Get("a"), Variant(1.0));
  EXPECT_EQ(MustValue(Resp("5", "int")), Variant(std::int64_t{5}));
  EXPECT_EQ(MustArray(Resp("null")), nullptr);
  EXPECT_NO_THROW(MustBind(Resp("{\"a\":1}")));
}

TEST(MustTest, ThrowsTheVeryErrorObject) {
  Faulty f;
  Status plain = Bind(Resp("{}"), &f);
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(plain.error().SameAs(FaultyError()));
  try {
    MustBind(Resp("{}"), &f);
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_TRUE(e.SameAs(FaultyError()));
  }
  const Response r = Resp("{}");
  try {
    MustBind(&r, &f);
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_TRUE(e.SameAs(FaultyError()));
  }
}

TEST(MustTest, ValueLetsNumericErrorsThrough) {
  Response r = Resp("abc", "int");
  Error first("unused");
  try {
    (void)Value(r);
  } catch (const Error& e) {
    first = e;
  }
  EXPECT_NE(first.message(), "unused");
  try {
    (void)MustValue(r);
    FAIL() << "MustValue did not throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), first.message());
  }
}

TEST(ReferenceFormTest, NullThrowsAndOthersForward) {
  const Response* null = nullptr;
  EXPECT_THROW((void)Interface(null), Error);
  EXPECT_THROW((void)Map(null), Error);
  EXPECT_THROW((void)Array(null), Error);
  EXPECT_THROW((void)Value(null), Error);
  EXPECT_THROW((void)MustInterface(null), Error);
  EXPECT_THROW((void)MustMap(null), Error);
  EXPECT_THROW((void)MustArray(null), Error);
  EXPECT_THROW((void)MustValue(null), Error);
  std::string s;
  EXPECT_THROW((void)Bind(null, &s), Error);
  EXPECT_THROW(MustBind(null, &s), Error);
  EXPECT_THROW((void)Bind(null), Error);
  EXPECT_THROW(MustBind(null), Error);
  try {
    (void)Map(null);
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kNullReference);
  }

  Response r = Resp("\"x\"", "string");
  EXPECT_EQ(Value(&r).value(), Variant("\"x\""));
  EXPECT_EQ(Interface(&r).value(), Variant("x"));
  ASSERT_TRUE(Bind(&r, &s).ok());
  EXPECT_EQ(s, "x");
}

// ---------------------------------------------------------------------------------------------
// Bind.

struct Point {
  double x = 0;
  std::int32_t y = 0;
  std::string label;
  std::vector<double> path;
};

Status QovaBind(const Variant& json, Point* out) {
  if (Status s = ExpectObject(json, "Point"); !s) return s;
  if (Status s = BindMember(json, "x", &out->x); !s) return s;
  if (Status s = BindMember(json, "y", &out->y); !s) return s;
  if (Status s = BindMember(json, "label", &out->label); !s) return s;
  return BindMember(json, "path", &out->path);
}

TEST(BindTest, Scalars) {
  std::string s = "before";
  ASSERT_TRUE(Bind(Resp("\"x\""), &s).ok());
  EXPECT_EQ(s, "x");
  ASSERT_TRUE(Bind(Resp("null"), &s).ok());
  EXPECT_EQ(s, "x");  // null leaves it

  bool b = false;
  ASSERT_TRUE(Bind(Resp("true"), &b).ok());
  EXPECT_TRUE(b);

  std::int64_t i = 0;
  ASSERT_TRUE(Bind(Resp("-12"), &i).ok());
  EXPECT_EQ(i, -12);
  std::uint8_t u8 = 7;
  EXPECT_FALSE(Bind(Resp("256"), &u8).ok());
  EXPECT_FALSE(Bind(Resp("-1"), &u8).ok());
  EXPECT_FALSE(Bind(Resp("1.5"), &u8).ok());
  EXPECT_EQ(u8, 7);
  ASSERT_TRUE(Bind(Resp("255"), &u8).ok());
  EXPECT_EQ(u8, 255);
  std::int64_t big = 0;
  EXPECT_FALSE(Bind(Resp("9223372036854775808"), &big).ok());  // 2^63

  double d = 0;
  ASSERT_TRUE(Bind(Resp("0.5"), &d).ok());
  EXPECT_EQ(d, 0.5);
  float f = 0;
  EXPECT_FALSE(Bind(Resp("1e300"), &f).ok());

  Status mismatch = Bind(Resp("\"5\""), &d);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "json: cannot unmarshal string into value of type float64");
  EXPECT_EQ(mismatch.error().code(), ErrorCode::kType);
}

TEST(BindTest, Containers) {
  std::vector<std::string> names = {"old", "older", "oldest"};
  ASSERT_TRUE(Bind(Resp("[\"a\",null,\"c\"]"), &names).ok());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "", "c"}));

  std::map<std::string, double> m = {{"keep", 1}};
  ASSERT_TRUE(Bind(Resp("{\"a\":2,\"b\":3}"), &m).ok());
  EXPECT_EQ(m, (std::map<std::string, double>{{"keep", 1}, {"a", 2}, {"b", 3}}));

  Variant v = Variant("before");
  ASSERT_TRUE(Bind(Resp("{\"k\":[1]}"), &v).ok());
  EXPECT_EQ(v, Variant::NewPlainMap({{"k", Variant::NewList({Variant(1.0)})}}));

  any::List list;
  ASSERT_TRUE(Bind(Resp("[1]"), &list).ok());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->size(), 1u);

  std::optional<int> maybe;
  ASSERT_TRUE(Bind(Resp("null"), &maybe).ok());
  EXPECT_FALSE(maybe.has_value());
  ASSERT_TRUE(Bind(Resp("3"), &maybe).ok());
  EXPECT_EQ(maybe, 3);

  std::vector<int> partial;
  EXPECT_FALSE(Bind(Resp("[1,\"x\",3]"), &partial).ok());
  EXPECT_EQ(partial.size(), 2u);  // filled up to the failing element
}

TEST(BindTest, MapStrAnyDestinations) {
  maps::MapStrAny absent;
  ASSERT_TRUE(Bind(Resp("{\"a\":1}"), &absent).ok());
  ASSERT_FALSE(absent.is_absent());
  EXPECT_EQ(absent.Get("a"), Variant(1.0));

  maps::MapStrAny present = maps::MakeMap();
  present.Set("z", Variant("kept"));
  maps::MapStrAny alias = present;
  ASSERT_TRUE(Bind(Resp("{\"a\":{\"b\":2}}"), &present).ok());
  EXPECT_EQ(alias.Len(), 2);  // filled in place
  EXPECT_EQ(alias.Get("a").kind(), Kind::kPlainMap);

  // A handle passed by value is a plain value: read, but not filled.
  maps::MapStrAny by_value = maps::MakeMap();
  ASSERT_TRUE(Bind(Resp("{\"a\":1}"), by_value).ok());
  EXPECT_EQ(by_value.Len(), 0);
  EXPECT_FALSE(Bind(Resp("{\"a\":"), by_value).ok());
}

TEST(BindTest, Records) {
  Point p;
  p.label = "unchanged";
  ASSERT_TRUE(Bind(Resp("{\"x\":1.5,\"Y\":-3,\"path\":[1,2],\"extra\":true}"), &p).ok());
  EXPECT_EQ(p.x, 1.5);
  EXPECT_EQ(p.y, -3);  // matched ignoring case
  EXPECT_EQ(p.label, "unchanged");
  EXPECT_EQ(p.path, (std::vector<double>{1, 2}));

  std::vector<Point> points;
  ASSERT_TRUE(Bind(Resp("[{\"x\":1},{\"x\":2,\"y\":3}]"), &points).ok());
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].y, 3);

  EXPECT_FALSE(Bind(Resp("[1]"), &p).ok());
  EXPECT_FALSE(Bind(Resp("{\"y\":0.5}"), &p).ok());
}

TEST(BindTest, NoDestinationStillReads) {
  EXPECT_TRUE(Bind(Resp("{\"a\":1}")).ok());
  EXPECT_TRUE(Bind(Resp("[1]"), nullptr).ok());
  EXPECT_TRUE(Bind(Resp("\"x\""), static_cast<std::string*>(nullptr)).ok());
  // Type mismatches need a destination; reading errors do not.
  EXPECT_TRUE(Bind(Resp("\"x\""), static_cast<int*>(nullptr)).ok());
  EXPECT_FALSE(Bind(Resp("{")).ok());
  EXPECT_FALSE(Bind(Resp(""), nullptr).ok());
  EXPECT_FALSE(Bind(Resp("1 2"), static_cast<int*>(nullptr)).ok());
  std::string plain = "same";
  EXPECT_TRUE(Bind(Resp("\"x\""), plain).ok());
  EXPECT_EQ(plain, "same");
}

}  // namespace
}  // namespace qova::modelcall
