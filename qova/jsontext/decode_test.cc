/*
 * Feeds JSON texts to DecodeJSONList and DecodeJSONValue and checks the values, the rounding of
 * numbers, the order of map members and the exact error codes and messages. Many tables pair a
 * payload with the text that EncodeJSON should give for the decoded value, so they exercise reader
 * and writer together; Reencode and ExpectErrors carry most of that work. The larger number and
 * robustness tests make their inputs from generators with fixed seeds, so a failure comes back on
 * the next run. Tests about objects depend on the order of their cases, because the reader carries
 * the keys of earlier objects over to later ones.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qova/any/variant.h"
#include "qova/jsontext/json.h"

namespace qova::jsontext {
namespace {

using any::Kind;
using any::Variant;

// The decoded payload written back out; "<absent>" for an absent list.
std::string Reencode(std::string_view payload) {
  // An absent list (a null pointer) and an empty one are different results, and the markers
  // returned here keep them apart: `null` gives "<absent>" where `[]` gives "[]". Neither marker
  // is valid JSON, so it cannot be mistaken for encoded output.
  Result<any::List> r = DecodeJSONList(payload);
  EXPECT_TRUE(r.ok()) << payload << ": " << r.error().message();
  // EXPECT_TRUE only records the failure and goes on, and ASSERT_TRUE cannot be used in a function
  // that returns a string, so this return is what keeps the lines below from using a failed
  // result.
  if (!r.ok()) return "<error>";
  if (r.value() == nullptr) return "<absent>";
  Result<std::string> e = EncodeJSON(Variant::FromList(r.value()));
  EXPECT_TRUE(e.ok()) << e.error().message();
  return e.value();
}

// The wanted texts are in the encoder's form, not the payload's: spaces go, keys come out in byte
// order (`B` before `a` before `b`), and numbers are written in the encoder's own notation, so
// `1E2` returns as `100`. A change in EncodeJSON can therefore fail this test with the reader
// untouched.
TEST(DecodeJSONListTest, PayloadsDecodeAndReencode) {
  struct Case {
    std::string payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"null", "<absent>"},
      {" \t\r\nnull\n", "<absent>"},
      {"[]", "[]"},
      {" [ ] ", "[]"},
      {"[1] \n", "[1]"},
      {R"([1,"a\u003cb",null])", R"([1,"a\u003cb",null])"},
      {"[true,false,null,{},[],\"\"]", "[true,false,null,{},[],\"\"]"},
      {R"([{"b":1,"a":2,"B":3}])", R"([{"B":3,"a":2,"b":1}])"},
      {R"([{"a":1,"a":2}])", R"([{"a":2}])"},
      {R"([{"a":1,"\u0061":2,"b":3},{"\u0061":4,"a":5}])", R"([{"a":2,"b":3},{"a":5}])"},
      {R"([{"\u0062":{"\u0063\n":1,"x":[{"\u0066":2}]},"\u0064":3,"e":4}])",
       R"([{"b":{"c\n":1,"x":[{"f":2}]},"d":3,"e":4}])"},
      {R"([{"a":[1,{"x":null}],"a":{"y":[]}}])", R"([{"a":{"y":[]}}])"},
      {R"([ { "k" : [ 1 , 2 ] , "j" : "v" } ])", R"([{"j":"v","k":[1,2]}])"},
      // Numbers are always floats.
      {"[9007199254740993]", "[9007199254740992]"},
      {"[9223372036854775807]", "[9223372036854776000]"},
      {"[1e-400,-1e-400,-0,0.0,-0.0e5]", "[0,-0,-0,0,-0]"},
      {"[1E2,1e+2,1.5e-10,0.000001,0.0000001]", "[100,100,1.5e-10,0.000001,1e-7]"},
      {"[1.7976931348623157e308,5e-324,2.4703282292062328e-324]",
       "[1.7976931348623157e+308,5e-324,5e-324]"},
      {"[123456789012345678901234567890]", "[1.2345678901234568e+29]"},
      {"[0.1,0.30000000000000004,-12.5e-1]", "[0.1,0.30000000000000004,-1.25]"},
      // Strings: escapes, surrogates, invalid UTF-8.
      {R"(["\"\\\/\b\f\n\r\t"])", R"(["\"\\/\u0008\u000c\n\r\t"])"},
      {R"(["\u00e9\u20AC\ud83d\ude00"])", "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]"},
      {R"(["\u0000"])", R"(["\u0000"])"},
      {R"(["\ud800"])", "[\"\xef\xbf\xbd\"]"},
      {R"(["\ud800x"])", "[\"\xef\xbf\xbdx\"]"},
      {R"(["\ude00\ud83d"])", "[\"\xef\xbf\xbd\xef\xbf\xbd\"]"},
      {R"(["\ud800\ud83d\ude00"])", "[\"\xef\xbf\xbd\xf0\x9f\x98\x80\"]"},
      {R"(["\ud800\u0041"])",
       "[\"\xef\xbf\xbd"
       "A\"]"},
      {R"(["\ufffd"])", "[\"\xef\xbf\xbd\"]"},
      {"[\"\xff\"]", "[\"\xef\xbf\xbd\"]"},
      {"[\"a\xed\xa0\x80z\"]", "[\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\"]"},
      {"[\"\xe2\x82\"]", "[\"\xef\xbf\xbd\xef\xbf\xbd\"]"},
      {"[\"\xc3\xa9\x7f/\"]", "[\"\xc3\xa9\x7f/\"]"},
      {"[\"" + std::string(40, 'x') + "\\n" + std::string(40, 'y') + "\"]",
       "[\"" + std::string(40, 'x') + "\\n" + std::string(40, 'y') + "\"]"},
      {"[\"" + std::string(20, 'x') + "\xff" + std::string(20, 'y') + "\"]",
       "[\"" + std::string(20, 'x') + "\xef\xbf\xbd" + std::string(20, 'y') + "\"]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Reencode(c.payload), c.want) << c.payload;
  }
}

TEST(DecodeJSONListTest, KindsOfDecodedValues) {
  Result<any::List> r = DecodeJSONList(R"([1, "s", true, null, [], {"k": 2}, -0])");
  // This has to be an ASSERT, as the next line dereferences the list. The size check below is one
  // for the same reason: the elements are indexed without a further test.
  ASSERT_TRUE(r.ok()) << r.error().message();
  const any::ListStorage& l = *r.value();
  ASSERT_EQ(l.size(), 7u);
  EXPECT_EQ(l[0].kind(), Kind::kFloat64);
  EXPECT_EQ(l[1].kind(), Kind::kText);
  EXPECT_EQ(l[2].kind(), Kind::kBool);
  EXPECT_EQ(l[3].kind(), Kind::kNull);
  ASSERT_EQ(l[4].kind(), Kind::kList);
  EXPECT_NE(l[4].list(), nullptr);  // empty, never absent
  ASSERT_EQ(l[5].kind(), Kind::kPlainMap);
  // The member was written as the whole number 2 but must compare equal to the float 2.0, since
  // the reader makes no integers.
  EXPECT_EQ(l[5].str_map()->at("k"), Variant(2.0));
  // -0 equals 0 in a floating-point comparison, so only the sign bit shows that the minus was
  // kept.
  EXPECT_TRUE(std::signbit(l[6].as_float64()));
}

TEST(DecodeJSONListTest, NumbersAreCorrectlyRounded) {
  // The texts take different ways through the number reader. 7e22 needs one multiplication in
  // ReadNumber; 7e23 has a scale of 23, so ReadLongNumber turns it into 70 * 10^22 first.
  // 17976931348623157e292 has a mantissa above 2^53 and goes to compute_float. The long
  // 1.000...125 is exactly 1 + 2^-53, a tie that must fall to 1, and has more than 19 digits,
  // which leaves it to std::from_chars. The two near 2.225e-308 stand where normal floats end and
  // subnormal ones begin.
  const std::vector<std::string> texts = {"0.1",
                                          "2.2250738585072011e-308",
                                          "2.2250738585072014e-308",
                                          "4.9e-324",
                                          "1.00000000000000011102230246251565404236316680908203125",
                                          "9007199254740993",
                                          "9007199254740992.5",
                                          "123.456e-5",
                                          "7e22",
                                          "7e23",
                                          "1e23",
                                          "8.98846567431158e307",
                                          "0.000000000000000000000000000001234",
                                          "17976931348623157e292",
                                          "3.14159265358979323846",
                                          "1448997445238699",
                                          "-5.5",
                                          "12345678901234567890"};
  for (const std::string& t : texts) {
    Result<any::List> r = DecodeJSONList("[" + t + "]");
    ASSERT_TRUE(r.ok()) << t << ": " << r.error().message();
    // The comparison is exact on purpose: a result one unit off in the last place is a rounding
    // error, which a tolerance would hide.
    EXPECT_EQ(r.value()->at(0).as_float64(), std::strtod(t.c_str(), nullptr)) << t;
  }
}

// Decimal texts near the edges of the exact shortcuts (mantissas around 2^53, 19 and 20 digits,
// powers of ten around 1e22 and the mantissa scaling above it, runs of eight digits) must read
// bit for bit as the general reader reads them.
TEST(DecodeJSONListTest, NumbersMatchTheGeneralReader) {
  // The constant seed makes a run of the same build repeat the same texts, so a mismatch can be
  // reproduced.
  std::mt19937_64 rng(7);
  // 9999999999999999999 is the largest text of 19 digits, which still fits in 64 bits.
  // 18446744073709551616 is 2^64: the mantissa in ReadDigits wraps to 0, and only the count of 20
  // digits tells ReadNumber not to use it. 18014398509481984 is 2^54, exact as a float but above
  // the limit of the shortcut.
  const std::vector<std::string> mantissas = {"9007199254740991",
                                              "9007199254740992",
                                              "9007199254740993",
                                              "9007199254740994",
                                              "18014398509481984",
                                              "9999999999999999999",
                                              "10000000000000000000",
                                              "18446744073709551615",
                                              "18446744073709551616",
                                              "12345678",
                                              "123456789",
                                              "1",
                                              "0",
                                              "00000001"};
  auto random_digits = [&](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + rng() % 10);
    return d;
  };
  std::vector<std::string> texts;
  // The first 2000 rounds go through the 14 listed mantissas in turn, so each is tried at least
  // 142 times with differing points and exponents. Later rounds draw 1 to 22 digits, which falls
  // on both sides of the 19-digit limit.
  for (int i = 0; i < 200000; ++i) {
    std::string digits = i < 2000 ? mantissas[i % mantissas.size()]
                                  : random_digits(1 + static_cast<int>(rng() % 22));
    // Where the decimal point goes, if anywhere, and the exponent.
    std::string text = rng() % 4 == 0 ? "-" : "";
    // The point may stand at both ends: 0 puts every digit in the fraction, and digits.size()
    // leaves the fraction empty, in which case no point is written.
    const std::size_t point = rng() % (digits.size() + 1);
    std::string whole = digits.substr(0, point);
    std::string fraction = digits.substr(point);
    // JSON allows no leading zeros in the whole part. With digits `0012` and the point at 3, `001`
    // becomes `1` and the text `1.2`. If the part is empty or all zeros, the search gives npos,
    // the erase empties it and the next line writes a single `0`.
    whole.erase(0, whole.find_first_not_of('0'));
    text += whole.empty() ? "0" : whole;
    if (!fraction.empty()) text += "." + fraction;
    if (rng() % 3 != 0) {
      // The exponent runs from -45 to 45. With at most 22 digits the values stay far inside the
      // range of a float, and the scale still crosses the limits of -22 and 22 in both directions.
      const int e = static_cast<int>(rng() % 91) - 45;
      text +=
          (rng() % 2 ? "e" : "E") + std::string(e >= 0 && rng() % 2 ? "+" : "") + std::to_string(e);
    }
    texts.push_back(text);
  }
  std::string payload = "[";
  for (const std::string& t : texts) payload += t + ",";
  // Turns the comma after the last number into the closing bracket. Putting the numbers into one
  // list also means that nearly every one has more text behind it, which the eight-byte loads of
  // ReadDigits need.
  payload.back() = ']';
  Result<any::List> r = DecodeJSONList(payload);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value()->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The result code of from_chars below needs no check: the texts are well-formed and in range
    // by construction, so `want` is written for each of them.
    double want = 0;
    const std::string& t = texts[i];
    std::from_chars(t.data(), t.data() + t.size(), want);
    const double got = r.value()->at(i).as_float64();
    // Comparing bytes tells -0 from 0, which == would not. The ASSERT stops at the first mismatch,
    // as a fault in the reader could otherwise print thousands of lines.
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << t << ": " << got << " vs " << want;
  }
}

// Whether every map in `v` holds its members in ascending key order and finds each of them.
void ExpectMapsInOrder(const Variant& v, const std::string& context) {
  // Lists are only passed through: the walk goes on into their elements, because a map may sit at
  // any depth. Values that are neither list nor map end the recursion at the kind test below.
  if (v.kind() == Kind::kList) {
    for (const Variant& e : *v.list().read()) ExpectMapsInOrder(e, context);
    return;
  }
  if (v.kind() != Kind::kPlainMap) return;
  const any::StrMapStorage& m = *v.str_map().read();
  // The flag, the order of the keys and the lookup are checked apart, since a map built from kept
  // keys could claim to be sorted while its members are not, or list them properly while find()
  // misses one.
  EXPECT_TRUE(m.sorted()) << context;
  std::string_view last;
  for (auto it = m.begin(); it != m.end(); ++it) {
    // The first key has nothing before it to compare with, and it may be the empty string, which
    // is not less than the initial empty `last`. The comparison is strict, so a key held twice
    // fails as well.
    if (it != m.begin()) {
      EXPECT_LT(last, std::string_view(it->first)) << context;
    }
    last = it->first;
    // Finding an equal key is not enough: the lookup must land on this very member, which also
    // fails if the map holds a second one under the same key.
    EXPECT_EQ(m.find(it->first), it) << it->first << " in " << context;
    ExpectMapsInOrder(it->second, context);
  }
}

// Objects whose keys the reader met before (the same keys in the same order) have their maps
// built from what it kept; every way the keys can differ from those met before must still give
// the map of the object's own keys. The cases run one after another on one thread, so each also
// meets what the cases before it left.
TEST(DecodeJSONListTest, ObjectsWithKeysMetBefore) {
  std::string deep_a, deep_b;  // objects nested past the levels whose keys are kept
  // Each round opens one object and stops at the value of its second key, so after twelve rounds
  // the text needs one innermost value and twelve braces, which is what deep_end holds. In deep_b
  // the first key of each level is the same as in deep_a and the second differs, so a match of
  // keys breaks off halfway.
  for (int i = 0; i < 12; ++i) {
    deep_a += R"({"b":)" + std::to_string(i) + R"(,"a":)";
    deep_b += R"({"b":)" + std::to_string(i) + R"(,"c":)";
  }
  const std::string deep_end = "0" + std::string(12, '}');
  std::string wide = "{", wide_want = "{";  // more keys than are kept
  // Writes the 21 keys from k20 down to k0, so the members arrive in an order that has to be
  // sorted.
  for (int i = 20; i > 0; --i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k0\":0}";
  // Keys sort as bytes, not as numbers: k10 to k19 come before k2, and k20 comes right after it.
  for (int i : {0, 1, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 2, 20, 3, 4, 5, 6, 7, 8, 9}) {
    wide_want += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  wide_want.back() = '}';
  // Objects with keys of their own one after another (whose keys are then kept and compared
  // only now and then), followed by objects with the same keys again.
  std::string varied = "[", varied_want = "[";
  // Writing x before a makes the order of arrival differ from the sorted order in each object, so
  // the maps cannot come out right merely by keeping members as they arrive.
  for (int i = 0; i < 60; ++i) {
    const std::string k = std::to_string(i);
    varied += "{\"x" + k + "\":" + k + ",\"a" + k + "\":" + k + "},";
    varied_want += "{\"a" + k + "\":" + k + ",\"x" + k + "\":" + k + "},";
  }
  // From here the keys repeat, so the reader has to take up keys again after 60 objects that
  // shared none. The object inside `c` does the same one level further down.
  for (int i = 0; i < 40; ++i) {
    const std::string k = std::to_string(i);
    varied += "{\"b\":" + k + ",\"a\":" + k + ",\"c\":[{\"b\":" + k + "}]},";
    varied_want += "{\"a\":" + k + ",\"b\":" + k + ",\"c\":[{\"b\":" + k + "}]},";
  }
  varied.back() = ']';
  varied_want.back() = ']';
  struct Case {
    std::string payload;
    std::string want;
  };
  // Do not sort or split these cases: what a case tests depends on the keys the ones before it
  // left behind. Within a payload too, an object with differing keys is usually followed by one
  // that returns to the earlier keys, to show that the detour spoiled nothing.
  const std::vector<Case> cases = {
      {varied, varied_want},
      {R"([{"b":1,"a":2},{"b":3,"a":4},{"b":5,"a":6}])",
       R"([{"a":2,"b":1},{"a":4,"b":3},{"a":6,"b":5}])"},
      {R"([{"b":1,"a":2},{"b":3,"c":4},{"b":5,"a":6}])",
       R"([{"a":2,"b":1},{"b":3,"c":4},{"a":6,"b":5}])"},
      {R"([{"b":1,"a":2},{"b":3},{"b":4,"a":5,"0":6},{"b":7,"a":8}])",
       R"([{"a":2,"b":1},{"b":3},{"0":6,"a":5,"b":4},{"a":8,"b":7}])"},
      {R"([{"b":1,"a":2},{"a":3,"b":4},{"b":5,"a":6}])",
       R"([{"a":2,"b":1},{"a":3,"b":4},{"a":6,"b":5}])"},
      // Repeated keys: the last member wins, in the map made from kept keys too.
      {R"([{"a":1,"b":2,"a":3},{"a":4,"b":5,"a":6},{"a":7,"b":8},{"a":9,"b":10,"a":11}])",
       R"([{"a":3,"b":2},{"a":6,"b":5},{"a":7,"b":8},{"a":11,"b":10}])"},
      {R"([{"a":1,"a":2},{"a":3,"a":4},{"a":5}])", R"([{"a":2},{"a":4},{"a":5}])"},
      // The same key written with an escape, and escaped keys that would be kept.
      {R"([{"b":1,"a":2},{"b":3,"\u0061":4},{"b":5,"a":6},{"\u0062":7,"a":8}])",
       R"([{"a":2,"b":1},{"a":4,"b":3},{"a":6,"b":5},{"a":8,"b":7}])"},
      {R"([{"b\n":1,"a":2},{"b\n":3,"a":4}])", R"([{"a":2,"b\n":1},{"a":4,"b\n":3}])"},
      {R"([{"\u0062":1},{"[":2},{"\u0062":3,"a":4},{"[{\"\u0062":5,"a":6}])",
       R"([{"b":1},{"[":2},{"a":4,"b":3},{"[{\"b":5,"a":6}])"},
      // Keys alike but for their length or their last byte; keys of 15 and 16 bytes, the
      // longest a map member holds itself and one more.
      {R"([{"ab":1,"a":2},{"ab":3,"ac":4},{"ab":5,"a":6},{"a":7,"ab":8},{"abc":9,"a":10}])",
       R"([{"a":2,"ab":1},{"ab":3,"ac":4},{"a":6,"ab":5},{"a":7,"ab":8},{"a":10,"abc":9}])"},
      {R"([{"zzzzzzzzzzzzzz5":1,"a":2},{"zzzzzzzzzzzzzz5":3,"a":4},{"zzzzzzzzzzzzzz6":5,"a":6}])",
       R"([{"a":2,"zzzzzzzzzzzzzz5":1},{"a":4,"zzzzzzzzzzzzzz5":3},{"a":6,"zzzzzzzzzzzzzz6":5}])"},
      {R"([{"zzzzzzzzzzzzzzz6":1,"a":2},{"zzzzzzzzzzzzzzz6":3,"a":4}])",
       R"([{"a":2,"zzzzzzzzzzzzzzz6":1},{"a":4,"zzzzzzzzzzzzzzz6":3}])"},
      {R"([{"":1,"b":2},{"":3,"b":4},{"":5}])", R"([{"":1,"b":2},{"":3,"b":4},{"":5}])"},
      // Three sets of keys taking turns at one level.
      {R"([{"b":1,"a":2},{"d":3,"c":4},{"f":5,"e":6},{"b":7,"a":8},{"d":9,"c":10},{"f":11,"e":12}])",
       R"([{"a":2,"b":1},{"c":4,"d":3},{"e":6,"f":5},{"a":8,"b":7},{"c":10,"d":9},{"e":12,"f":11}])"},
      // The same keys at other levels, and nested past the levels kept.
      {R"([{"b":{"b":1,"a":2},"a":[{"b":3,"a":4}]},{"b":{"b":5,"a":6},"a":{"b":7}}])",
       R"([{"a":[{"a":4,"b":3}],"b":{"a":2,"b":1}},{"a":{"b":7},"b":{"a":6,"b":5}}])"},
      {"[" + deep_a + deep_end + "," + deep_a + deep_end + "," + deep_b + deep_end + "]", ""},
      {"[" + wide + "," + wide + "]", "[" + wide_want + "," + wide_want + "]"},
      {R"([{}, {"a":1}, {}, {"a":2}])", R"([{},{"a":1},{},{"a":2}])"},
  };
  for (const Case& c : cases) {
    Result<any::List> r = DecodeJSONList(c.payload);
    ASSERT_TRUE(r.ok()) << c.payload;
    const Variant v = Variant::FromList(r.value());
    // Looks at the maps themselves, as the encoded text compared below shows only the order in
    // which the encoder writes the members.
    ExpectMapsInOrder(v, c.payload);
    // An empty `want` marks the deeply nested case, whose text is not spelled out; for it only the
    // order and the lookup of the members are checked.
    if (!c.want.empty()) {
      EXPECT_EQ(EncodeJSON(v).value(), c.want) << c.payload;
    }
  }
}

// Escapes and bytes beyond ASCII at every offset around the 16-byte blocks of plain text, and
// strings long enough to outgrow the unescaping buffer, unescape to the expected bytes.
TEST(DecodeJSONValueTest, StringsUnescapeAtAnyOffset) {
  struct Piece {
    std::string json;
    std::string text;
  };
  const std::vector<Piece> pieces = {{"\\n", "\n"},
                                     {"\\\"", "\""},
                                     {"\\u00e9", "\xc3\xa9"},
                                     {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
                                     {"\\udc00", "\xef\xbf\xbd"},
                                     {"\xc3\xa9\xe6\x97\xa5", "\xc3\xa9\xe6\x97\xa5"},
                                     {"\xff\xc3", "\xef\xbf\xbd\xef\xbf\xbd"}};
  for (const Piece& piece : pieces) {
    // 40 offsets cover every position within a 16-byte block at least twice, so the piece also
    // falls across the border of two blocks.
    for (std::size_t before = 0; before < 40; ++before) {
      // The lengths lie around the switch in ReadEscapedString between whole blocks and the rest.
      // With 15 bytes after the piece and the closing quote, exactly 16 remain and a block is
      // loaded; with 1, only 2 remain and SkipPlain finishes byte by byte.
      for (std::size_t after : {0, 1, 15, 16, 17, 33}) {
        const std::string a(before, 'a'), b(after, 'b');
        Result<Variant> r = DecodeJSONValue("\"" + a + piece.json + b + "\"");
        ASSERT_TRUE(r.ok()) << piece.json << " " << before << " " << after;
        EXPECT_EQ(r.value().text(), a + piece.text + b) << piece.json << " " << before;
      }
    }
  }
  std::string json = "\"", text;
  // The plain runs alone add up to 32935 bytes, far beyond the 256 the scratch buffer starts with,
  // so it has to grow in the middle of the string. Growing may move the buffer, and the write
  // cursor must then be set again from its offset. As 7 pieces and 23 run lengths share no factor,
  // each piece meets each length.
  for (int i = 0; i < 3000; ++i) {
    const Piece& piece = pieces[static_cast<std::size_t>(i) % pieces.size()];
    json += piece.json + std::string(static_cast<std::size_t>(i % 23), 'x');
    text += piece.text + std::string(static_cast<std::size_t>(i % 23), 'x');
  }
  Result<Variant> r = DecodeJSONValue(json + "\"");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().text(), text);
  // Cut short anywhere, the same text is an error, never a shorter string.
  for (std::size_t cut : {std::size_t{1}, json.size() / 2, json.size()}) {
    // `json` itself has no closing quote, as it was added only for the call above, so the last cut
    // is the complete text short of that one character. The first cut leaves the opening quote
    // alone.
    EXPECT_FALSE(DecodeJSONValue(json.substr(0, cut)).ok()) << cut;
  }
}

struct ErrorCase {
  std::string payload;
  ErrorCode code;
  std::string message;
};

void ExpectErrors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    Result<any::List> r = DecodeJSONList(c.payload);
    // The ASSERT ends only this helper, so the cases after a payload that decodes by mistake are
    // not run, but the calling test goes on.
    ASSERT_FALSE(r.ok()) << c.payload;
    EXPECT_EQ(r.error().message(), c.message) << c.payload;
    EXPECT_EQ(r.error().code(), c.code) << c.payload;
    // A failed decode must give no list at all, not the elements read before the fault.
    EXPECT_EQ(r.value(), nullptr) << c.payload;
  }
}

TEST(DecodeJSONListTest, UnexpectedEnd) {
  std::vector<ErrorCase> cases;
  // The texts stop inside each kind of token as well as between tokens. In the last one the string
  // breaks off within a three-byte character: its two bytes are replaced one by one, and then the
  // missing quote is the fault, not the bad UTF-8.
  for (const char* p :
       {"",       "   ",     "\n\t\r ", "[",     "[1",        "[1,",        "[1, ",       "{",
        "{\"a\"", "{\"a\":", "[\"abc",  "[\"\\", "[\"\\u12",  "[tru",       "[f",         "nul",
        "[-",     "[1.",     "[1e",     "[1e+",  "[{\"a\":1", "[{\"a\":1,", "[\"\xe2\x82"}) {
    cases.push_back({p, ErrorCode::kSyntax, "unexpected end of JSON input"});
  }
  ExpectErrors(cases);
}

TEST(DecodeJSONListTest, InvalidCharacterMessages) {
  auto syntax = [](std::string payload, std::string message) {
    return ErrorCase{std::move(payload), ErrorCode::kSyntax, "invalid character " + message};
  };
  // The character named is the first that cannot continue the text. In `[01]` the number ends
  // after its 0, so the 1 is a stray character after an element. The fault is a single byte, shown
  // as the code point of that value: c3 a9 is reported as U+00C3, not as the letter the two bytes
  // spell. The payload with a NUL is given its length, because it would otherwise end at that
  // byte.
  ExpectErrors({
      syntax("[1] x", "'x' after top-level value"),
      syntax("[1][2]", "'[' after top-level value"),
      syntax("null null", "'n' after top-level value"),
      syntax(std::string("[1]\0", 4), "'\\x00' after top-level value"),
      syntax("[1,]", "']' looking for beginning of value"),
      syntax("[,1]", "',' looking for beginning of value"),
      syntax("[1 2]", "'2' after array element"),
      syntax("[01]", "'1' after array element"),
      syntax("[1}", "'}' after array element"),
      syntax("{1:2}", "'1' looking for beginning of object key string"),
      syntax("[{\"a\":1,}]", "'}' looking for beginning of object key string"),
      syntax("[{\"a\" 1}]", "'1' after object key"),
      syntax("[{\"a\":1 \"b\":2}]", "'\"' after object key:value pair"),
      syntax("[{\"a\":1]", "']' after object key:value pair"),
      syntax("[\"a\tb\"]", "'\\t' in string literal"),
      syntax("[\"a\nb\"]", "'\\n' in string literal"),
      syntax(std::string("[\"\x01\"]"), "'\\x01' in string literal"),
      syntax("[\"\\x\"]", "'x' in string escape code"),
      syntax("[\"\\'\"]", "'\\'' in string escape code"),
      syntax("[\"\\u12g4\"]", "'g' in \\u hexadecimal character escape"),
      syntax("[\"\\u\"]", "'\"' in \\u hexadecimal character escape"),
      syntax("[-a]", "'a' in numeric literal"),
      syntax("[--1]", "'-' in numeric literal"),
      syntax("[1.e5]", "'e' after decimal point in numeric literal"),
      syntax("[1e+]", "']' in exponent of numeric literal"),
      syntax("[1ee]", "'e' in exponent of numeric literal"),
      syntax("[tx]", "'x' in literal true (expecting 'r')"),
      syntax("[trx]", "'x' in literal true (expecting 'u')"),
      syntax("[truE]", "'E' in literal true (expecting 'e')"),
      syntax("[fx]", "'x' in literal false (expecting 'a')"),
      syntax("[fax]", "'x' in literal false (expecting 'l')"),
      syntax("[falx]", "'x' in literal false (expecting 's')"),
      syntax("[falsx]", "'x' in literal false (expecting 'e')"),
      syntax("[nx]", "'x' in literal null (expecting 'u')"),
      syntax("[nux]", "'x' in literal null (expecting 'l')"),
      syntax("[nulx]", "'x' in literal null (expecting 'l')"),
      syntax("[nullx]", "'x' after array element"),
      syntax("['a']", "'\\'' looking for beginning of value"),
      syntax("[\\]", "'\\\\' looking for beginning of value"),
      syntax("[\x7f]", "'\\x7f' looking for beginning of value"),
      syntax("[\x1b]", "'\\x1b' looking for beginning of value"),
      syntax("[\a\b\v]", "'\\a' looking for beginning of value"),
      syntax("[\b]", "'\\b' looking for beginning of value"),
      syntax("[\f1]", "'\\f' looking for beginning of value"),
      syntax("[\v1]", "'\\v' looking for beginning of value"),
      syntax("[\xc3\xa9]", "'\xc3\x83' looking for beginning of value"),
      syntax("[\x85]", "'\\u0085' looking for beginning of value"),
      syntax("[\xa0]", "'\\u00a0' looking for beginning of value"),
      syntax("[\xad]", "'\\u00ad' looking for beginning of value"),
      syntax("\xef\xbb\xbf[1]", "'\xc3\xaf' looking for beginning of value"),
      syntax("[+1]", "'+' looking for beginning of value"),
      syntax("[.5]", "'.' looking for beginning of value"),
      syntax("[NaN]", "'N' looking for beginning of value"),
      syntax("[Infinity]", "'I' looking for beginning of value"),
      // A syntax error anywhere beats type errors before it.
      syntax("[1e400, x]", "'x' looking for beginning of value"),
      syntax("{\"a\":1} x", "'x' after top-level value"),
  });
}

// The same faults with more text behind them, where the reader takes its shortcuts for short
// strings and runs of digits (which read 8 or 16 bytes at once): the same messages.
TEST(DecodeJSONListTest, InvalidCharacterMessagesWithTextBehind) {
  // These 21 bytes exceed the 16 that ReadShortNumber asks for after the sign, so a number in
  // front of them can take the short path. A shorter tail would quietly turn these tests into
  // copies of the ones above.
  const std::string tail = ",null,null,null,null]";
  auto syntax = [&](std::string payload, std::string message) {
    return ErrorCase{payload + tail, ErrorCode::kSyntax, "invalid character " + message};
  };
  // In `1234567.1234567.5` the short reader takes seven digits on both sides of the point and must
  // leave the second point to be reported. `-01` has a leading zero, which it refuses, leaving the
  // text to ReadNumber. `1e12345x` is also too large for a float, but the syntax error has to win.
  ExpectErrors({
      syntax("[01", "'1' after array element"),
      syntax("[-01", "'1' after array element"),
      syntax("[1234567.1234567.5", "'.' after array element"),
      syntax("[-a", "'a' in numeric literal"),
      syntax("[--1", "'-' in numeric literal"),
      syntax("[1.e5", "'e' after decimal point in numeric literal"),
      syntax("[1.,", "',' after decimal point in numeric literal"),
      syntax("[12.5e,", "',' in exponent of numeric literal"),
      syntax("[1ee", "'e' in exponent of numeric literal"),
      syntax("[1.5E-x", "'x' in exponent of numeric literal"),
      syntax("[1.5x", "'x' after array element"),
      syntax("[123456789012.5e+,", "',' in exponent of numeric literal"),
      syntax("[1e12345x", "'x' after array element"),
      syntax("[\"a\tb\"", "'\\t' in string literal"),
      syntax("[\"ab\n\"", "'\\n' in string literal"),
      syntax("[\"\\x\"", "'x' in string escape code"),
      syntax("[\"a\"b", "'b' after array element"),
      syntax("[{\"a\":\"b\"c", "'c' after object key:value pair"),
  });
  // And the values they read are those read without the text behind.
  for (const std::string t : {"0",
                              "-0",
                              "7",
                              "-0.5",
                              "1234567.1234567",
                              "12345678",
                              "1.5e3",
                              "0.0000001",
                              "123456789012345",
                              "1234567890123456",
                              "12345678.1234567",
                              "1.5e-22",
                              "1.5e-23",
                              "9e22",
                              "9e+022",
                              "-0e0",
                              "1E300",
                              "5e-1000",
                              "\"\"",
                              "\"abc\"",
                              "\"fifteen bytes..\"",
                              "\"fourteen bytes\"",
                              "\"caf\xc3\xa9\""}) {
    // `-0.5` alone has only 5 bytes up to the end of the text, so ReadShortNumber gives it up and
    // ReadNumber reads it; with the tail there are 25 and the short path is open. Both must give
    // the same value.
    const Result<any::List> alone = DecodeJSONList("[" + t + "]");
    const Result<any::List> behind = DecodeJSONList("[" + t + tail);
    ASSERT_TRUE(alone.ok() && behind.ok()) << t;
    // The value itself and the four nulls of the tail, which shows that the reader stopped exactly
    // at the end of the value.
    ASSERT_EQ(behind.value().read()->size(), 5u) << t;
    const Variant& a = alone.value().read()->at(0);
    const Variant& b = behind.value().read()->at(0);
    EXPECT_TRUE(a == b) << t;
    if (a.kind() == Kind::kFloat64) {
      EXPECT_EQ(std::signbit(a.as_float64()), std::signbit(b.as_float64())) << t;
    }
  }
}

// The reader follows the keys of the last object closed at the same depth; an object that
// leaves them at any point, or whose text only looks like them, reads as it would alone. (The
// trailing nulls keep 16 bytes of text after each key.)
TEST(DecodeJSONListTest, ObjectsAfterAnObjectOfAnotherShape) {
  const std::string tail = ",null,null,null,null]";
  struct Case {
    std::string payload;  // without the tail
    std::string want;     // the same
  };
  // Several keys are near misses of the one learnt before: `idx` and `i` against `id`, or a key
  // spelled with an escape. In the pair `a\\b` and `a\b`, the first key decodes to a, backslash,
  // b, which are the very bytes the second one has in the text, where they mean a followed by a
  // backspace. Comparing learnt keys with raw text must not confuse the two.
  const std::vector<Case> cases = {
      {R"([{"a":1,"b":2},{"a":3,"b":4})", R"([{"a":1,"b":2},{"a":3,"b":4})"},
      {R"([{"b":1,"a":2},{"a":3,"b":4},{"b":5,"a":6})",
       R"([{"a":2,"b":1},{"a":3,"b":4},{"a":6,"b":5})"},
      {R"([{"id":1,"n":2},{"idx":3,"n":4},{"i":5,"n":6},{"id":7})",
       R"([{"id":1,"n":2},{"idx":3,"n":4},{"i":5,"n":6},{"id":7})"},
      {R"([{"a":1,"b":2},{"a":3},{"a":4,"b":5,"c":6},{})",
       R"([{"a":1,"b":2},{"a":3},{"a":4,"b":5,"c":6},{})"},
      {R"([{"a":1,"b":2},{"a":3,"a":4},{"a":5,"b":6,"a":7})",
       R"([{"a":1,"b":2},{"a":4},{"a":7,"b":6})"},
      {R"([{"ab":1},{"a\u0062":2},{"ab":3})", R"([{"ab":1},{"ab":2},{"ab":3})"},
      {R"([{"a\\b":1},{"a\b":2})", R"([{"a\\b":1},{"a\u0008":2})"},
      {"[{\"caf\\u00e9\":1},{\"caf\xc3\xa9\":2}", "[{\"caf\xc3\xa9\":1},{\"caf\xc3\xa9\":2}"},
      {"[{\"a\xff\":1},{\"a\xef\xbf\xbd\":2}", "[{\"a\xef\xbf\xbd\":1},{\"a\xef\xbf\xbd\":2}"},
      {R"([{"a key longer than fifteen":1},{"a key longer than fifteen":2})",
       R"([{"a key longer than fifteen":1},{"a key longer than fifteen":2})"},
      {R"([{"a":1},{"a" :2},{ "a"	:
3 })",
       R"([{"a":1},{"a":2},{"a":3})"},
      {R"([{"x":{"a":1,"b":2}},{"x":{"a":3,"c":4}},{"y":[{"a":5,"b":6}]},{"x":{"b":7,"a":8}})",
       R"([{"x":{"a":1,"b":2}},{"x":{"a":3,"c":4}},{"y":[{"a":5,"b":6}]},{"x":{"a":8,"b":7}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Reencode(c.payload + tail), c.want + tail) << c.payload;
  }
  auto syntax = [&](std::string payload, std::string message) {
    return ErrorCase{payload + tail, ErrorCode::kSyntax, "invalid character " + message};
  };
  ExpectErrors({
      // A key learnt with an escaped quote, backslash or control character is not matched by
      // the same bytes unescaped.
      syntax(R"([{"a\"b":1},{"a"b":2})", "'b' after object key"),
      syntax("[{\"\\u0001\":1},{\"\x01\":2}", "'\\x01' in string literal"),
      syntax(R"([{"a":1,"b":2},{"a":3,"b"x:4})", "'x' after object key"),
      syntax(R"([{"a":1,"b":2},{"a":3,"b":4,})", "'}' looking for beginning of object key string"),
  });
}

TEST(DecodeJSONListTest, TypeErrors) {
  // The kind of the top-level value is reported even if a number inside it is out of range, and of
  // two such numbers the first one counts, quoted as it was written. 0.0001e313 has a harmless
  // look but is 1e309. For 1e99999999999999999999 ReadNumber stops adding up the exponent and sets
  // big_exponent, and IsHuge then decides between too large and too small.
  ExpectErrors({
      {"{}", ErrorCode::kType, "json: cannot unmarshal object into a list of values"},
      {" {\"a\":[1e400]}", ErrorCode::kType, "json: cannot unmarshal object into a list of values"},
      {"\"x\"", ErrorCode::kType, "json: cannot unmarshal string into a list of values"},
      {"5", ErrorCode::kType, "json: cannot unmarshal number into a list of values"},
      {"-5", ErrorCode::kType, "json: cannot unmarshal number into a list of values"},
      {"true", ErrorCode::kType, "json: cannot unmarshal bool into a list of values"},
      {"false", ErrorCode::kType, "json: cannot unmarshal bool into a list of values"},
      {"[1e400]", ErrorCode::kType, "json: cannot unmarshal number 1e400 into a 64-bit float"},
      {"[2, -1.5E+400, 3e999]", ErrorCode::kType,
       "json: cannot unmarshal number -1.5E+400 into a 64-bit float"},
      {"[{\"a\":[0.0001e313]}]", ErrorCode::kType,
       "json: cannot unmarshal number 0.0001e313 into a 64-bit float"},
      {"[1e99999999999999999999]", ErrorCode::kType,
       "json: cannot unmarshal number 1e99999999999999999999 into a 64-bit float"},
      {"[1.7976931348623159e308]", ErrorCode::kType,
       "json: cannot unmarshal number 1.7976931348623159e308 into a 64-bit float"},
  });
  // Far too small is zero, not an error, however the exponent is written.
  EXPECT_EQ(Reencode("[1e-99999999999999999999,123456789e-340,-0.0000001e-320]"), "[0,0,-0]");
}

TEST(DecodeJSONListTest, DepthLimit) {
  constexpr int kMax = 10000;
  const std::string deepest = std::string(kMax, '[') + std::string(kMax, ']');
  {
    // The block ends the life of the result here, so the destruction of 10000 nested lists is part
    // of what is tested.
    Result<any::List> r = DecodeJSONList(deepest);
    ASSERT_TRUE(r.ok()) << r.error().message();
    Result<std::string> again = EncodeJSON(Variant::FromList(r.value()));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), deepest);
  }  // the deepest value accepted is dropped by plain destruction

  // Lists and objects count towards one limit: a single `{}` inside 10000 lists is refused just as
  // one more list is.
  ExpectErrors({
      {std::string(kMax + 1, '[') + std::string(kMax + 1, ']'), ErrorCode::kSyntax,
       "invalid character '[' exceeded max depth"},
      {std::string(kMax, '[') + "{}" + std::string(kMax, ']'), ErrorCode::kSyntax,
       "invalid character '{' exceeded max depth"},
  });
  std::string objects;
  for (int i = 0; i < kMax; ++i) objects += "{\"a\":";
  {
    // Uses DecodeJSONValue because an object at the top would be a type error for a list, which
    // would hide whether the depth was accepted.
    Result<Variant> deep_objects = DecodeJSONValue(objects + "1" + std::string(kMax, '}'));
    EXPECT_TRUE(deep_objects.ok());
  }
  // Deep values that end in an error are dropped inside the reader.
  ExpectErrors({{std::string(kMax, '[') + std::string(kMax, ']') + "x", ErrorCode::kSyntax,
                 "invalid character 'x' after top-level value"},
                {std::string(kMax, '[') + "1e999" + std::string(kMax, ']'), ErrorCode::kType,
                 "json: cannot unmarshal number 1e999 into a 64-bit float"}});
  // The outer list takes one level, so the same 10000 objects that were accepted above now go one
  // too deep.
  ExpectErrors({{"[" + objects + "1" + std::string(kMax, '}') + "]", ErrorCode::kSyntax,
                 "invalid character '{' exceeded max depth"}});
}

TEST(DecodeJSONValueTest, AnyTopLevelValue) {
  struct Case {
    std::string text;
    Variant want;
  };
  const std::vector<Case> cases = {
      {" 5 ", Variant(5.0)},
      {"\"x\"", Variant("x")},
      {"true", Variant(true)},
      {"null", Variant()},
      {"[1]", Variant::NewList({1.0})},
      {R"({"a":[1],"b":{}})",
       Variant::NewPlainMap({{"a", Variant::NewList({1.0})}, {"b", Variant::NewPlainMap()}})},
  };
  for (const Case& c : cases) {
    Result<Variant> r = DecodeJSONValue(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.want) << c.text;
    // Checked besides equality, so that the test does not rely on how == treats values of
    // different kinds.
    EXPECT_EQ(r.value().kind(), c.want.kind()) << c.text;
  }
  Result<Variant> bad = DecodeJSONValue("1 2");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid character '2' after top-level value");
  bad = DecodeJSONValue("1e400");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number 1e400 into a 64-bit float");
  EXPECT_EQ(DecodeJSONValue("").error().message(), "unexpected end of JSON input");
}

// Random values, their texts, and damaged copies of those texts: decoding never crashes, gives
// a list or an error, and whatever decodes re-encodes to a fixed point.
class Robustness : public ::testing::Test {
 protected:
  Variant RandomValue(int depth) {
    // Below depth 4 only the six scalar cases can be drawn, which ends the recursion: lists and
    // maps occur at depths 0 to 4 and their innermost members at 5 at most.
    const int pick = static_cast<int>(rng_() % (depth > 4 ? 6 : 8));
    switch (pick) {
      case 0:
        return Variant();
      case 1:
        return Variant(rng_() % 2 == 0);
      case 2:
        // Shifting by 0 to 63 bits spreads the integers over all sizes, where plain 64-bit draws
        // would nearly all be huge. Those beyond 2^53 may change when they are read back as
        // floats.
        return Variant(static_cast<std::int64_t>(rng_()) >> (rng_() % 64));
      case 3: {
        double d;
        // Random bits reach subnormal and very large floats alike. Infinities and NaN are drawn
        // again, as JSON has no text for them.
        do {
          const std::uint64_t bits = rng_();
          static_assert(sizeof(d) == sizeof(bits));
          std::memcpy(&d, &bits, sizeof(d));
        } while (!std::isfinite(d));
        return Variant(rng_() % 2 == 0 ? d : static_cast<double>(rng_() % 100000) / 64);
      }
      case 4:
        return Variant(static_cast<float>(rng_() % 1000) / 3.0f);
      case 5: {
        std::string s;
        const int n = static_cast<int>(rng_() % 24);
        static constexpr char kAlphabet[] = "ab\"\\/<>&\n\t\x01\x7f\xc3\xa9\xe2\x80\xa8\xff\xed";
        // The bytes are drawn one at a time, so the multi-byte characters in the alphabet mostly
        // come out broken, which is wanted here. The - 1 leaves out the terminating NUL of the
        // array.
        for (int i = 0; i < n; ++i) s += kAlphabet[rng_() % (sizeof(kAlphabet) - 1)];
        return rng_() % 5 == 0 ? Variant::Bytes(s) : Variant(s);
      }
      case 6: {
        any::ListStorage items;
        const int n = static_cast<int>(rng_() % 5);
        for (int i = 0; i < n; ++i) items.push_back(RandomValue(depth + 1));
        return Variant::NewList(std::move(items));
      }
      default: {
        any::StrMapStorage members;
        const int n = static_cast<int>(rng_() % 5);
        for (int i = 0; i < n; ++i) {
          // A letter drawn twice overwrites its earlier member, so the map may hold fewer than n.
          members[std::string(1, static_cast<char>('a' + rng_() % 26))] = RandomValue(depth + 1);
        }
        return Variant::NewPlainMap(std::move(members));
      }
    }
  }

  std::string Mutate(std::string s) {
    static constexpr char kTokens[] = "[]{},:\"\\0123456789.eE+-tfnu \t\n\x01\xff";
    const int edits = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < edits; ++i) {
      // The position may equal the size, so that an insertion can also append. Erasing and
      // replacing therefore test it again, and on an empty string they do nothing.
      const std::size_t pos = s.empty() ? 0 : rng_() % (s.size() + 1);
      const char c =
          rng_() % 2 == 0 ? kTokens[rng_() % (sizeof(kTokens) - 1)] : static_cast<char>(rng_());
      switch (rng_() % 4) {
        case 0:
          s.insert(pos, 1, c);
          break;
        case 1:
          if (pos < s.size()) s.erase(pos, 1);
          break;
        case 2:
          if (pos < s.size()) s[pos] = c;
          break;
        default:
          // Cuts the text off at `pos`, which is at most the present size, so this cannot lengthen
          // it.
          s.resize(pos);
          break;
      }
    }
    return s;
  }

  // Decodes `text`; on success checks that encoding reaches a fixed point.
  void Check(const std::string& text) {
    Result<any::List> first = DecodeJSONList(text);
    if (!first.ok()) {
      ASSERT_FALSE(first.error().message().empty()) << text;
      return;
    }
    // The first encoding is not compared with `text`, which may rightly differ in spaces, key
    // order, repeated keys or the spelling of numbers: ` [1.0]` becomes `[1]`. From then on
    // nothing may change, so decoding and encoding `[1]` must give `[1]` again.
    Result<std::string> e1 = EncodeJSON(Variant::FromList(first.value()));
    ASSERT_TRUE(e1.ok()) << text << ": " << e1.error().message();
    Result<any::List> second = DecodeJSONList(e1.value());
    ASSERT_TRUE(second.ok()) << e1.value() << ": " << second.error().message();
    Result<std::string> e2 = EncodeJSON(Variant::FromList(second.value()));
    ASSERT_TRUE(e2.ok());
    ASSERT_EQ(e1.value(), e2.value()) << text;
    // Reached only by a text that decoded and passed both encodings; the test uses the count to
    // show that it did not merely collect errors.
    ++decoded_;
  }

  std::mt19937_64 rng_{20240611};
  int decoded_ = 0;
};

TEST_F(Robustness, RandomAndDamagedTexts) {
  for (int round = 0; round < 6000; ++round) {
    any::ListStorage args;
    const int n = static_cast<int>(rng_() % 4);
    for (int i = 0; i < n; ++i) args.push_back(RandomValue(0));
    Result<std::string> text = EncodeJSON(Variant::NewList(std::move(args)));
    ASSERT_TRUE(text.ok()) << text.error().message();
    Check(text.value());
    for (int m = 0; m < 8; ++m) Check(Mutate(text.value()));

    // Up to 15 random bytes, or none. They are tried bare and then in brackets, where they meet
    // the reader of list elements; with no bytes the second text is the valid `[]`.
    std::string noise(rng_() % 16, '\0');
    for (char& c : noise) c = static_cast<char>(rng_());
    Check(noise);
    Check("[" + noise + "]");
  }
  // The 6000 undamaged texts account for one each, so passing this takes at least one more from
  // the damaged or random ones.
  EXPECT_GT(decoded_, 6000);  // every valid text, and some damaged ones
}

}  // namespace
}  // namespace qova::jsontext
