#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "qova/any/variant.h"
#include "qova/jsontext/json.h"
#include "qova/jsontext/utf8.h"

namespace qova::jsontext {
namespace {

using any::Variant;

// One row of a table test: `name` serves only to identify the row when the comparison fails.
struct EncodeCase {
  const char* name;
  Variant value;
  std::string want;
};

// Returns a marker instead of stopping, because ASSERT macros cannot be used in a function that
// returns a value. "<error>" is not valid JSON, so it cannot match a correct expectation. The
// error is read only when the check fails.
std::string MustEncode(const Variant& v) {
  Result<std::string> r = EncodeJSON(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : "<error>";
}

// EXPECT rather than ASSERT, so all rows run and each mismatch is reported under its own name.
void RunTable(const std::vector<EncodeCase>& cases) {
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(MustEncode(c.value), c.want) << c.name;
  }
}

// The extremes matter here: the smallest int64 has no positive counterpart to negate into, and the
// largest uint64 does not fit a signed type.
TEST(EncodeJSONTest, Scalars) {
  RunTable({
      {"null", Variant(), "null"},
      {"true", Variant(true), "true"},
      {"false", Variant(false), "false"},
      {"int", Variant(-42), "-42"},
      {"int min", Variant(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"int8", Variant::Int8(-128), "-128"},
      {"int64 sized", Variant::Int64(7), "7"},
      {"uint8", Variant::Uint8(255), "255"},
      {"uint64 max", Variant::Uint64(std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
  });
}

// Magnitudes from 1e-6 up to but excluding 1e21 are written plainly, others with an exponent, and
// zero stays plain with its sign kept. Digits are the shortest that read back, padded with zeros:
// 9223372036854775807.0 is stored as 2^63, whose shortest digits 9223372036854776 get three zeros.
// 9007199254740993 lies halfway between two doubles and is rounded to the even one, ending in 992,
// before the writer sees it.
TEST(EncodeJSONTest, Float64Rule) {
  RunTable({
      {"one", Variant(1.0), "1"},
      {"1e20", Variant(1e20), "100000000000000000000"},
      {"1e21", Variant(1e21), "1e+21"},
      {"just below 1e21", Variant(999999999999999900000.0), "999999999999999900000"},
      {"1e-6", Variant(0.000001), "0.000001"},
      {"1e-7", Variant(0.0000001), "1e-7"},
      {"just below 1e-6", Variant(9.99999e-7), "9.99999e-7"},
      {"1.5e-10", Variant(1.5e-10), "1.5e-10"},
      {"1e-100", Variant(1e-100), "1e-100"},
      {"smallest subnormal", Variant(5e-324), "5e-324"},
      {"largest", Variant(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {"negative zero", Variant(-0.0), "-0"},
      {"zero", Variant(0.0), "0"},
      {"2^63 padded with zeros", Variant(9223372036854775807.0), "9223372036854776000"},
      {"2^53+1 rounds", Variant(9007199254740993.0), "9007199254740992"},
      {"fraction", Variant(100.5), "100.5"},
      {"0.1", Variant(0.1), "0.1"},
      {"negative fraction", Variant(-0.00123), "-0.00123"},
      {"big with fraction", Variant(123456789.125), "123456789.125"},
      {"negative exponent form", Variant(-2.5e30), "-2.5e+30"},
      {"largest exact integer", Variant(9007199254740991.0), "9007199254740991"},
      {"negative whole", Variant(-123.0), "-123"},
  });
}

TEST(EncodeJSONTest, FloatsReadBackExactly) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    // Random bit patterns are rarely whole numbers of moderate size, so every other round shifts
    // the integer right by 0 to 63 bits to get whole values of all magnitudes.
    if (i % 2 == 0) d = static_cast<double>(static_cast<std::int64_t>(bits) >> (bits % 64));
    // Infinities and NaN have no JSON form and would make MustEncode fail. This also skips the
    // float half of the round.
    if (!std::isfinite(d)) continue;
    const std::string text = MustEncode(Variant(d));
    // This comparison cannot see the sign of a zero, since -0 equals 0; the rule tables cover that
    // with literal text.
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    const double a = std::fabs(d);
    // Zero is below 1e-6 but has no exponent, hence the extra a != 0.
    ASSERT_EQ(text.find('e') != std::string::npos, a != 0 && (a < 1e-6 || a >= 1e21)) << text;

    // The same check for float, built from the low 32 bits and read back with strtof, so that it
    // is judged at float precision.
    float f;
    const auto bits32 = static_cast<std::uint32_t>(bits);
    std::memcpy(&f, &bits32, sizeof(f));
    if (i % 2 == 0) f = static_cast<float>(static_cast<std::int32_t>(bits32) >> (bits % 32));
    if (!std::isfinite(f)) continue;
    const std::string text32 = MustEncode(Variant(f));
    ASSERT_EQ(std::strtof(text32.c_str(), nullptr), f) << text32;
  }
}

// In the plain range, a non-integral float is written with the fewest fraction digits that
// read back, the nearest such decimal if several: what std::to_chars gives in fixed form.
TEST(EncodeJSONTest, PlainFloatsAreTheShortestFixedForm) {
  std::mt19937_64 rng(9);
  auto check = [](double d) {
    // Only non-integral values in the plain range are compared. Written as a negated range test,
    // it would drop NaN as well. No fraction is lost by the upper limit 2^53, since doubles are
    // already whole from 2^52 on.
    if (!(std::fabs(d) >= 1e-6 && std::fabs(d) < 9007199254740992.0) || d == std::trunc(d)) {
      return;
    }
    // Ample room: the longest text here is a sign, "0.", five zeros and 17 digits, 25 characters.
    char want[64];
    const auto r = std::to_chars(want, want + sizeof want, d, std::chars_format::fixed);
    // to_chars adds no terminating zero, so the string is cut at r.ptr. A failing ASSERT leaves
    // only this lambda, and the loops below go on.
    ASSERT_EQ(MustEncode(Variant(d)), std::string(want, r.ptr)) << d;
  };
  for (int i = 0; i < 200000; ++i) {
    // Short decimals m / 10^k, their neighbours, and arbitrary bit patterns.
    const double m = static_cast<double>(rng() >> (11 + rng() % 53));
    // The shift of 11 to 63 leaves m at most 53 bits, which a double holds exactly, and 10^22 is
    // the largest power of ten that a double holds exactly. The quotient is therefore the double
    // nearest to a short decimal.
    const double d = m / std::pow(10.0, static_cast<double>(rng() % 23));
    check(d);
    check(-d);
    // One step away from a short decimal the text usually needs many more digits, so a writer that
    // rounds too eagerly would print the neighbour instead.
    check(std::nextafter(d, 0.0));
    check(std::nextafter(d, 1e300));
    // Positive doubles sort like their bit patterns, so a uniform pattern gives each power of two
    // equal weight. The range starts at 2^-20, about 9.54e-7, and the few values below 1e-6 are
    // dropped by check.
    const std::uint64_t bits = (rng() % (0x4340000000000000ull - 0x3EB0000000000000ull)) +
                               0x3EB0000000000000ull;  // about 1e-6 to 2^53
    double x;
    std::memcpy(&x, &bits, sizeof x);
    check(x);
    // Where d * 10^k is near 2^52, a unit in the last place is about one decimal step.
    const double wide =
        static_cast<double>((std::uint64_t{1} << 51) + rng() % (std::uint64_t{3} << 51)) /
        std::pow(10.0, static_cast<double>(1 + rng() % 4));
    // The numerator runs from 2^51 up to 2^53 and is divided by 10 to 10^4, which leaves one to
    // four decimal places and a full 53-bit significand.
    check(wide);
    check(std::nextafter(wide, 0.0));
  }
  // Powers of two from 2^-20 to 2^-1, moved up by 0 to 19 units in the last place. 2^-20 is below
  // 1e-6 and is skipped by check.
  for (int e = -20; e < 0; ++e) check(std::ldexp(1.0, e) * (1 + std::ldexp(1.0, -52) * (e + 20)));
  // At an exact power of two the gap to the next lower double is half the gap above, so the
  // decimals that read back do not lie evenly around the value.
  for (int e = -20; e < 0; ++e) check(std::ldexp(1.0, e));
  // 4503599627370495.5 is the largest double with a fraction, just below 2^52, and
  // 0.30000000000000004 needs all 17 digits.
  for (double d : {0.5, 0.25, 1.5, 0.1, 0.2, 0.3, 1e-6, 1.000001e-6, 4503599627370495.5,
                   0.30000000000000004, 2.675, 1.005, 123456.789e-3}) {
    check(d);
  }
}

// A float must not be widened and written as a double: 0.1f would become 0.10000000149011612. The
// limits are judged at float precision too, since 1e-6f is slightly below 1e-6 as a double yet
// must come out as 0.000001.
TEST(EncodeJSONTest, Float32RuleUsesItsOwnPrecision) {
  RunTable({
      {"0.1f", Variant(0.1f), "0.1"},
      {"16777216f", Variant(16777216.0f), "16777216"},
      {"1e21f", Variant(1e21f), "1e+21"},
      {"1e20f", Variant(1e20f), "100000000000000000000"},
      {"1e-7f", Variant(1e-7f), "1e-7"},
      {"1e-6f", Variant(1e-6f), "0.000001"},
      {"max", Variant(std::numeric_limits<float>::max()), "3.4028235e+38"},
      {"-0f", Variant(-0.0f), "-0"},
      {"largest exact integer f", Variant(16777215.0f), "16777215"},
      {"2^24+2 f", Variant(16777218.0f), "16777218"},
      {"1/3", Variant(1.0f / 3.0f), "0.33333334"},
  });
}

TEST(EncodeJSONTest, StringRule) {
  RunTable({
      {"controls and html", Variant(std::string("\t\b<>&/\x7f\xe2\x80\xa8")),
       "\"\\t\\u0008\\u003c\\u003e\\u0026/\x7f\\u2028\""},
      {"short escapes", Variant(std::string("\"\\\n\r")), R"("\"\\\n\r")"},
      {"form feed and others lower hex", Variant(std::string("\f\x01\x1f\x1b", 4)),
       R"("\u000c\u0001\u001f\u001b")"},
      {"nul byte", Variant(std::string("a\0b", 3)), R"("a\u0000b")"},
      {"U+2029", Variant(std::string("\xe2\x80\xa9")), R"("\u2029")"},
      {"valid multibyte copied",
       Variant(std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd")),
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      {"single 0xff", Variant(std::string("\xff")), R"("\ufffd")"},
      {"overlong", Variant(std::string("\xc0\x80")), R"("\ufffd\ufffd")"},
      {"encoded surrogate", Variant(std::string("\xed\xa0\x80")), R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", Variant(std::string("\xf4\x90\x80\x80")), R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"cut short then ASCII", Variant(std::string("\xe2\x82x")), R"("\ufffd\ufffdx")"},
      {"cut short at end", Variant(std::string("ab\xf0\x9f\x98")), R"("ab\ufffd\ufffd\ufffd")"},
      {"lone continuation", Variant(std::string("\x80z")), R"("\ufffdz")"},
      // Long runs cross the 16-byte blocks of the fast scan.
      {"escape after a long run", Variant(std::string(17, 'a') + "<" + std::string(16, 'b')),
       "\"" + std::string(17, 'a') + "\\u003c" + std::string(16, 'b') + "\""},
      {"multibyte across a block edge", Variant(std::string(15, 'a') + "\xe2\x82\xac" + "&"),
       "\"" + std::string(15, 'a') + "\xe2\x82\xac\\u0026\""},
      {"empty", Variant(std::string()), R"("")"},
  });
  // The append form must keep what is already in the string and add both quotes itself.
  std::string out = "x";
  AppendJSONString("a\"b", &out);
  EXPECT_EQ(out, R"(x"a\"b")");
}

// Byte strings become padded base64, while an absent one is null and an empty one is "". The input
// lengths 1, 2 and 3 give two, one and no padding signs, and the last row reaches the '/' digit
// (value 63).
TEST(EncodeJSONTest, ByteStrings) {
  RunTable({
      {"absent", Variant::FromBytes(nullptr), "null"},
      {"empty", Variant::Bytes(""), R"("")"},
      {"one", Variant::Bytes("\x01"), R"("AQ==")"},
      {"two", Variant::Bytes("\x01\x02"), R"("AQI=")"},
      {"three", Variant::Bytes("\x01\x02\x03"), R"("AQID")"},
      {"high bits", Variant::Bytes("\xff\xfe\xfd\xfc"), R"("//79/A==")"},
  });
}

TEST(EncodeJSONTest, ContainersAndReferences) {
  any::KeyedMapStorage keyed = {{Variant(9), Variant(1)},
                                {Variant(10), Variant(2)},
                                {Variant::Int8(-1), Variant(3)},
                                {Variant::Uint64(18446744073709551615u), Variant(4)}};
  RunTable({
      {"absent list", Variant::FromList(nullptr), "null"},
      {"empty list", Variant::NewList(), "[]"},
      {"list", Variant::NewList({1, "a<b", nullptr}), R"([1,"a\u003cb",null])"},
      {"nested lists", Variant::NewList({Variant::NewList({Variant::NewList()}), 2}), "[[[]],2]"},
      {"absent map", Variant::FromPlainMap(nullptr), "null"},
      {"absent MapStrAny", Variant::FromMapStrAny(nullptr), "null"},
      {"empty map", Variant::NewPlainMap(), "{}"},
      {"keys by unsigned bytes", Variant::NewPlainMap({{"b", 1}, {"a", 2}, {"B", 3}}),
       R"({"B":3,"a":2,"b":1})"},
      {"prefix first, high bytes last",
       Variant::NewPlainMap({{"\xc3\xa9", 1}, {"ab", 2}, {"a", 3}, {"z", 4}}),
       "{\"a\":3,\"ab\":2,\"z\":4,\"\xc3\xa9\":1}"},
      {"keys escaped", Variant::NewPlainMap({{"<k>", Variant::NewPlainMap({{"x", true}})}}),
       R"({"\u003ck\u003e":{"x":true}})"},
      {"MapStrAny",
       Variant::FromMapStrAny(
           any::MakeStrMap(any::StrMapStorage{{"name", "add"}, {"args", Variant::NewList()}})),
       R"({"args":[],"name":"add"})"},
      {"keyed map with integer keys as text", Variant::FromKeyedMap(any::MakeKeyedMap(keyed)),
       R"({"-1":3,"10":2,"18446744073709551615":4,"9":1})"},
      {"absent keyed map", Variant::FromKeyedMap(nullptr), "null"},
      {"null reference", Variant::FromRef(nullptr), "null"},
      {"reference to scalar", Variant::NewRef(5), "5"},
      {"reference to reference to list", Variant::NewRef(Variant::NewRef(Variant::NewList({1}))),
       "[1]"},
      {"reference to absent list", Variant::NewRef(Variant::FromList(nullptr)), "null"},
  });
}

// The string rule applied one byte at a time, as the reference for the block-wise writer.
std::string EscapeByByte(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x80) {
      // Zero means that no well-formed sequence starts at p. The bound `end` makes a sequence cut
      // off by the end of the text count as malformed.
      const std::size_t n = internal::Utf8SequenceLength(p, end);
      if (n == 0) {
        out += "\\ufffd";
        // Moves on by one byte only, so that the following bytes are judged afresh and an ASCII
        // byte after a broken sequence is kept.
        ++p;
      } else {
        const std::string seq(reinterpret_cast<const char*>(p), n);
        // Compares the whole sequence, because other characters share the lead byte 0xE2, such as
        // the euro sign \xe2\x82\xac, which is copied.
        out += seq == "\xe2\x80\xa8" ? "\\u2028" : seq == "\xe2\x80\xa9" ? "\\u2029" : seq;
        p += n;
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
    ++p;
  }
  return out + "\"";
}

// Texts are written in blocks of 16 bytes, with a shortcut for short ones; every special byte
// at every offset, and random mixtures, must come out as the byte-by-byte rule says.
TEST(EncodeJSONTest, TextsEscapeAsTheByteRuleSays) {
  // Covers ASCII escapes, the bytes just inside and outside the control range, whole sequences of
  // two to four bytes, a lone continuation byte and a cut-off start of U+2028. The zero byte needs
  // its explicit length, or the string would be empty.
  const std::string specials[] = {"\"",
                                  "\\",
                                  "<",
                                  ">",
                                  "&",
                                  "\n",
                                  "\r",
                                  "\t",
                                  "\x01",
                                  "\x1f",
                                  "\x7f",
                                  "\x80",
                                  "\xc3\xa9",
                                  "\xe2\x80\xa8",
                                  "\xe2\x80\xa9",
                                  "\xf0\x9f\x98\x80",
                                  "\xe2\x80",
                                  std::string("\0", 1)};
  for (std::size_t n = 0; n < 40; ++n) {
    // With n up to 39, the special lands on either side of the block edges at 16 and 32, and at
    // both ends of the text.
    for (std::size_t at = 0; at <= n; ++at) {
      for (const std::string& special : specials) {
        std::string text(n, 'a');
        text.insert(at, special);
        // The existing text puts the write at a nonzero offset in the output and shows whether it
        // is kept.
        std::string got = "prefix";
        AppendJSONString(text, &got);
        ASSERT_EQ(got, "prefix" + EscapeByByte(text)) << n << " " << at;
        ASSERT_EQ(EncodeJSON(Variant(text)).value(), EscapeByByte(text));
      }
    }
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t pieces = rng() % 30;
    for (std::size_t i = 0; i < pieces; ++i) {
      if (rng() % 2 == 0) {
        text += specials[rng() % std::size(specials)];
      } else {
        // Runs of 0 to 19 letters: some are longer than a block, and an empty one lets specials
        // touch. Neighbours can then join into a valid sequence, as "\xe2\x80" followed by "\x80"
        // does.
        text += std::string(rng() % 20, static_cast<char>('a' + rng() % 26));
      }
    }
    ASSERT_EQ(EncodeJSON(Variant(text)).value(), EscapeByByte(text)) << round;
  }
}

// Texts are written 16 bytes at a time, from the text's start while it is ASCII and from its
// first byte beyond ASCII once the rest is known to be well-formed. Each class of byte that is
// not copied unchanged, alone or next to another, at every offset from 0 to 40 after either
// start, with ASCII or non-ASCII bytes around it and the text ending at every offset after it,
// must come out as the byte rule says.
TEST(EncodeJSONTest, EscapesAtEveryOffsetAroundBlockEdges) {
  const std::string specials[] = {"\"",
                                  "\\",
                                  "\n",
                                  "\r",
                                  "\t",
                                  std::string("\0", 1),
                                  "\x01",
                                  "\x08",
                                  "\x0c",
                                  "\x1f",
                                  "<",
                                  ">",
                                  "&",
                                  "\xe2\x80\xa8",
                                  "\xe2\x80\xa9",  // written as escapes
                                  "\xe2\x80\x94",
                                  "\xe2\x80\xaa",
                                  "\xe2\x81\xa8",
                                  "\xe2\x82",  // near them: copied, or broken
                                  "\xc3\xa9",
                                  "\xe6\x97\xa5",
                                  "\xf0\x9f\x98\x80",  // copied
                                  "\x80",
                                  "\xbf",
                                  "\xc0\x80",
                                  "\xc3",
                                  "\xed\xa0\x80",
                                  "\xf4\x90\x80\x80",
                                  "\xf8",
                                  "\xff"};
  // What comes first: nothing, or a first byte beyond ASCII after a few ASCII ones (the blocks
  // of the well-formed rest then start there).
  const std::string leads[] = {"", "\xc3\xa9", "xyz\xe6\x97\xa5",
                               std::string(21, 'q') + "\xd0\xb6"};
  // Exactly `n` bytes of filler: ASCII only, or whole sequences beyond ASCII among it.
  auto filler = [](std::size_t n, bool ascii_only) {
    static const std::string kUnits[] = {"a", "\xd0\xb6", "b", "\xe6\x97\xa5", "c", "\xc3\xa9"};
    std::string s;
    for (std::size_t i = 0; !ascii_only && s.size() + 3 <= n; ++i) s += kUnits[i % 6];
    s.append(n - s.size(), 'a');
    return s;
  };
  for (const std::string& lead : leads) {
    for (bool ascii_only : {true, false}) {
      for (std::size_t at = 0; at <= 40; ++at) {
        for (const std::string& special : specials) {
          for (std::size_t after : {0, 1, 2, 15, 16, 17, 40}) {
            const std::string text =
                lead + filler(at, ascii_only) + special + filler(after, ascii_only);
            ASSERT_EQ(EncodeJSON(Variant(text)).value(), EscapeByByte(text))
                << lead.size() << " " << ascii_only << " " << at << " " << after;
          }
          // Two together, and two a block apart.
          for (const std::string& other :
               {std::string("<"), std::string("\xe2\x80\xa9"), std::string("\xff")}) {
            for (std::size_t gap : {0, 15, 16}) {
              const std::string text = lead + filler(at, ascii_only) + special +
                                       filler(gap, ascii_only) + other + filler(20, ascii_only);
              ASSERT_EQ(EncodeJSON(Variant(text)).value(), EscapeByByte(text))
                  << lead.size() << " " << ascii_only << " " << at << " " << gap;
            }
          }
        }
      }
    }
  }
}

// Texts beyond ASCII are checked for well-formed UTF-8 a stretch (1 KiB) at a time, and long
// texts are escaped 4 KiB at a time: specials, broken sequences and sequences cut by either
// boundary must come out as the byte rule says, whichever side of a boundary they fall on.
TEST(EncodeJSONTest, LongTextsAcrossCheckAndPieceBoundaries) {
  const std::string specials[] = {"<", "\"", "\n", "\xe2\x80\xa8", "\xff", "\xc3", "\x80",
                                  "\xf0\x9f\x98\x80", "\xe6\x97\xa5", "\xed\xa0\x80"};
  // One copy is 24 bytes long, which does not divide the boundaries, so the edges cut through the
  // pattern instead of always meeting its start.
  const std::string filler = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 plain ";
  for (std::size_t start : {0, 7}) {  // where the first byte beyond ASCII is
    // Long enough that the last boundary, 8192, still has text after it.
    std::string base(start, 'a');
    while (base.size() < 9000) base += filler;
    for (std::size_t boundary : {std::size_t{1024}, std::size_t{2048}, std::size_t{4096},
                                 std::size_t{8192}}) {
      // For start 0 and boundary 1024 this tries offsets 1019 to 1029: a four-byte special ends
      // before the edge, spans it at each possible split, or begins at or after it. Some offsets
      // also lie inside a sequence of the filler and break it in two.
      for (std::size_t at = start + boundary - 5; at <= start + boundary + 5; ++at) {
        for (const std::string& special : specials) {
          std::string text = base;
          text.insert(at, special);
          ASSERT_EQ(EncodeJSON(Variant(text)).value(), EscapeByByte(text))
              << boundary << " " << at << " " << special.size();
        }
      }
    }
  }
}

// A short text, or the tail of one, is read a block at a time where that stays within a page;
// texts that end right at the end of a readable page (the next one unmapped) are read safely.
TEST(EncodeJSONTest, TextsThatEndAtAPageEnd) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  // With the second page unreadable, a load that crosses page_end stops the test with a fault,
  // where ordinary memory would hide it.
  ASSERT_EQ(mprotect(static_cast<char*>(mem) + page, page, PROT_NONE), 0);
  char* const page_end = static_cast<char*>(mem) + page;
  // The lengths lie below, at and just above one block, and the sample ending in "\xe2\x82" tempts
  // a reader to fetch the missing third byte beyond the page.
  const std::string samples[] = {"a", "ab<", "hello world", "caf\xc3\xa9", "x\xe2\x80\xa8",
                                 std::string(15, 'q'), std::string(16, 'r'), std::string(17, 's'),
                                 std::string(20, 't') + "\xe2\x82", std::string(31, 'u') + "&"};
  for (const std::string& sample : samples) {
    // The last byte of the text is the last readable one. A one-byte sample sits at offset 4095 of
    // a 4096-byte page, so a 16-byte load from it would cross over; a 16-byte sample sits at 4080
    // and just fits.
    char* const at = page_end - sample.size();
    std::memcpy(at, sample.data(), sample.size());
    std::string out;
    AppendJSONString(std::string_view(at, sample.size()), &out);
    EXPECT_EQ(out, EscapeByByte(sample));
  }
  munmap(mem, 2 * page);
}

// Members come out in unsigned byte order of their keys, for small and large maps alike, also
// when keys share long prefixes, hold zero bytes or differ only in length.
TEST(EncodeJSONTest, KeyOrderMatchesAPlainSortOfTheKeys) {
  std::mt19937 rng(7);
  // "abcdefgh" is listed twice to make shared eight-byte prefixes more frequent.
  const std::string pieces[] = {
      "", "a", "ab", "abcdefgh", "abcdefgh", std::string("\0", 1), "\xff", "\xc3\xa9", "Z", "z"};
  for (int size : {1, 2, 5, 16, 17, 40}) {
    // std::string compares its characters as unsigned bytes, so this map already has the order
    // that the writer must produce, with "\xff" last.
    std::map<std::string, int> members;  // the expected order
    while (static_cast<int>(members.size()) < size) {
      std::string key;
      // Joins one to four pieces. Duplicates are common, and the loop runs until `size` distinct
      // keys exist.
      for (int n = static_cast<int>(rng() % 4); n >= 0; --n) key += pieces[rng() % 10];
      members.emplace(key, static_cast<int>(members.size()));
    }
    any::StrMapStorage storage;
    std::string want = "{";
    for (const auto& [key, value] : members) {
      storage.emplace(key, value);
      if (want.size() > 1) want += ',';
      // The key is escaped by the library itself, so this test is about order only; the escapes
      // have their own tests.
      AppendJSONString(key, &want);
      want += ':' + std::to_string(value);
    }
    want += '}';
    Result<std::string> got = EncodeJSON(Variant::NewPlainMap(std::move(storage)));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), want) << size << " members";
  }
}

// A large map filled out of order keeps a hash index instead of its key order; the writer sorts
// its members itself, with the same result as for a map kept in order.
TEST(EncodeJSONTest, MapsThatGaveUpTheirOrderAreSorted) {
  std::mt19937 rng(3);
  std::map<std::string, int> members;
  any::StrMapStorage storage;
  while (members.size() < 3 * any::StrMapStorage::kSortedLimit) {
    std::string key = "k" + std::to_string(rng() % 100000);
    if (rng() % 3 == 0) key = std::string("\xff\0", 2) + key;  // past every prefix, a zero inside
    // A repeated key is skipped before it reaches `storage`, so both maps hold the same members
    // and values.
    if (!members.emplace(key, static_cast<int>(members.size())).second) continue;
    storage[key] = members[key];
  }
  // Guards the purpose of the test: if the storage were still in order, the comparison below would
  // pass without the writer having sorted anything.
  ASSERT_FALSE(storage.sorted());
  std::string want = "{";
  for (const auto& [key, value] : members) {
    if (want.size() > 1) want += ',';
    AppendJSONString(key, &want);
    want += ':' + std::to_string(value);
  }
  want += '}';
  EXPECT_EQ(MustEncode(Variant::NewPlainMap(std::move(storage))), want);
}

TEST(EncodeJSONTest, SharedButAcyclicValuesAreWrittenEachTime) {
  // The same list twice side by side, and deep enough for cycle tracking to be on.
  Variant shared = Variant::NewList({1});
  // The list occurs twice here and once more at each of the 1500 levels. Meeting it again after it
  // was finished is not a cycle, so the writer may object only to containers that are still open.
  Variant v = Variant::NewList({shared, shared});
  for (int i = 0; i < 1500; ++i) v = Variant::NewList({v, shared});
  Result<std::string> r = EncodeJSON(v);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The 1500 wrappers open at offsets 0 to 1499, so the ten characters from 1499 are the innermost
  // wrapper's bracket and then the whole of [[1],[1]].
  EXPECT_EQ(r.value().substr(1499, 10), "[[[1],[1]]");
}

// A value outside the built-in kinds that supplies its own JSON text. With nullopt it stands for
// something that has no JSON form, and the writer reports its TypeName as an unsupported type.
class Record : public any::Other {
 public:
  explicit Record(std::optional<std::string> json) : json_(std::move(json)) {}
  std::string TypeName() const override { return "main.Record"; }
  std::optional<std::string> JSON() const override { return json_; }

 private:
  std::optional<std::string> json_;
};

// A record whose JSON text is itself written by the writer, while the outer write is under way.
class NestedRecord : public any::Other {
 public:
  std::string TypeName() const override { return "main.Nested"; }
  std::optional<std::string> JSON() const override {
    any::StrMapStorage inner;
    inner["z"] = Variant::NewList({1, 2});
    inner["y"] = Variant::NewPlainMap({{"b", 1}, {"a", 2}});
    // This call runs inside another EncodeJSON, so both writes are active at once and must not
    // disturb each other's buffers or member sorting.
    return EncodeJSON(Variant::NewPlainMap(std::move(inner))).value();
  }
};

TEST(EncodeJSONTest, OtherKindUsesItsOwnJSON) {
  // The text from JSON() is inserted as it is, as an object and not as a quoted string.
  Variant rec = Variant::FromOther(std::make_shared<Record>(R"({"id":1})"));
  EXPECT_EQ(MustEncode(Variant::NewList({rec})), R"([{"id":1}])");

  Variant nested = Variant::FromOther(std::make_shared<NestedRecord>());
  // The nested record appears as a map value and as a list item. Its own two-member map is sorted
  // while the members of the outer maps are still being written, so q must still follow p, and k
  // must follow j.
  Variant outer = Variant::NewPlainMap(
      {{"k", Variant::NewList({Variant::NewPlainMap({{"q", nested}, {"p", 3}}), nested})},
       {"j", 4}});
  const std::string inner = R"({"y":{"a":2,"b":1},"z":[1,2]})";
  EXPECT_EQ(MustEncode(outer), R"({"j":4,"k":[{"p":3,"q":)" + inner + "}," + inner + "]}");
}

// A value that must be refused, with the exact code and message expected.
struct FailCase {
  const char* name;
  Variant value;
  ErrorCode code;
  std::string message;
};

TEST(EncodeJSONTest, FailuresLeaveNoOutput) {
  const Variant func = Variant::FromOther(std::make_shared<Record>(std::nullopt));
  const Variant float_keys = Variant::FromKeyedMap(any::MakeKeyedMap(
      any::KeyedMapStorage{{Variant(1), Variant(1)}, {Variant(1.5), Variant(2)}}));
  const std::vector<FailCase> cases = {
      {"NaN", Variant(std::nan("")), ErrorCode::kUnsupportedValue, "json: unsupported value: NaN"},
      {"+Inf", Variant(HUGE_VAL), ErrorCode::kUnsupportedValue, "json: unsupported value: +Inf"},
      {"-Inf", Variant(-HUGE_VAL), ErrorCode::kUnsupportedValue, "json: unsupported value: -Inf"},
      {"float32 NaN", Variant(std::numeric_limits<float>::quiet_NaN()),
       ErrorCode::kUnsupportedValue, "json: unsupported value: NaN"},
      {"float32 -Inf", Variant(-std::numeric_limits<float>::infinity()),
       ErrorCode::kUnsupportedValue, "json: unsupported value: -Inf"},
      {"deep NaN after output",
       Variant::NewList({1, "x", Variant::NewPlainMap({{"a", Variant::NewList({std::nan("")})}})}),
       ErrorCode::kUnsupportedValue, "json: unsupported value: NaN"},
      {"function", Variant::NewList({1, func}), ErrorCode::kUnsupportedType,
       "json: unsupported type: main.Record"},
      {"keyed map with a float key", Variant::NewList({float_keys}), ErrorCode::kUnsupportedType,
       "json: unsupported type: keyed map"},
  };
  for (const FailCase& c : cases) {
    Result<std::string> r = EncodeJSON(c.value);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(r.value(), "") << c.name;

    std::string out = "prefix";
    Status s = AppendJSON(c.value, &out);
    EXPECT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(out, "prefix") << c.name;
  }
}

TEST(EncodeJSONTest, CyclesAreReported) {
  // List holding itself.
  any::List list = any::MakeList();
  list->push_back(1);
  list->push_back(Variant::FromList(list));
  // Map holding itself through a list.
  any::StrMap map = any::MakeStrMap();
  (*map)["self"] = Variant::NewList({Variant::FromPlainMap(map)});
  any::StrMap strany = any::MakeStrMap();
  (*strany)["self"] = Variant::FromMapStrAny(strany);
  // Reference cell holding a reference to itself.
  any::Ref ref = any::MakeRef();
  *ref = Variant::FromRef(ref);

  struct Cycle {
    Variant value;
    std::string via;
  };
  const std::vector<Cycle> cases = {{Variant::FromList(list), "list"},
                                    {Variant::FromPlainMap(map), "map"},
                                    {Variant::FromMapStrAny(strany), "MapStrAny"},
                                    {Variant::FromRef(ref), "reference"}};
  for (const Cycle& c : cases) {
    Result<std::string> r = EncodeJSON(c.value);
    ASSERT_FALSE(r.ok()) << c.via;
    EXPECT_EQ(r.error().message(), "json: unsupported value: encountered a cycle via " + c.via);
    EXPECT_EQ(r.error().code(), ErrorCode::kUnsupportedValue);
  }
  // Break the cycles so that the handles can be freed.
  list->clear();
  map->clear();
  strany->clear();
  *ref = Variant();
}

// Texts of every length around the writer's internal buffering sizes (a first block, and the
// point where a long text moves to the output itself), written alone, after existing output,
// and failing after that point.
TEST(EncodeJSONTest, LongTextsAcrossBufferSizes) {
  for (std::size_t total : {200u, 300u, 4000u, 70000u, 262000u, 262144u, 262200u, 700000u}) {
    // Strings of 1000 bytes (the last one shorter) with an escape in each.
    any::List list = any::MakeList();
    std::string want = "[";
    std::size_t written = 1;
    for (int i = 0; written + 2 < total; ++i) {
      const std::size_t n = std::min<std::size_t>(1000, total - written - 2);
      std::string s(n, static_cast<char>('a' + i % 26));
      s[n / 2] = '<';
      if (i != 0) want += ',';
      std::string quoted = "\"" + s.substr(0, n / 2) + "\\u003c" + s.substr(n / 2 + 1) + "\"";
      want += quoted;
      written += quoted.size() + 1;
      list->push_back(std::move(s));
    }
    want += "]";
    const Variant v = Variant::FromList(list);
    Result<std::string> r = EncodeJSON(v);
    ASSERT_TRUE(r.ok()) << total;
    EXPECT_EQ(r.value(), want) << total;

    std::string out = "prefix";
    ASSERT_TRUE(AppendJSON(v, &out).ok()) << total;
    EXPECT_EQ(out, "prefix" + want) << total;

    list->push_back(std::nan(""));
    out = "prefix";
    Status s = AppendJSON(v, &out);
    EXPECT_FALSE(s.ok()) << total;
    EXPECT_EQ(out, "prefix") << total;
  }
}

// A decoded document tells the writer how long its text was, and the writer makes that much room
// at once. The text written must not depend on it: documents that write back shorter (spaces
// dropped), just as long, much longer (every '<' takes six bytes) or changed after decoding
// give the text of a copy that carries no such hint, alone and wrapped.
TEST(EncodeJSONTest, DecodedDocumentsWriteAsTheirCopies) {
  auto repeat = [](const std::string& item, std::size_t n) {
    std::string s = "[";
    while (s.size() < n) s += (s.size() > 1 ? "," : "") + item;
    return s + "]";
  };
  const std::string texts[] = {
      repeat(R"({"id":12345,"name":"a plain name","ok":true,"x":[1.5,null]})", 600 << 10),
      repeat(R"( { "id" : 12345 , "name" : "spaced out" } )", 600 << 10),
      repeat("\"" + std::string(3000, '<') + "\"", 400 << 10),
      repeat("\"" + std::string(20000, 'x') + "\"", 2 << 20),
  };
  for (const std::string& text : texts) {
    Result<any::List> decoded = DecodeJSONList(text);
    ASSERT_TRUE(decoded.ok()) << text.substr(0, 40);
    for (int changed = 0; changed < 2; ++changed) {
      any::List doc = decoded.value();
      if (changed == 1) doc->push_back(std::string(1 << 20, '&'));
      const Variant v = Variant::FromList(doc);
      const Variant copy = any::DeepCopy(v);
      const Variant wrapped = Variant::NewMapStrAny({{"args", v}, {"name", Variant("n")}});
      const Variant wrapped_copy = Variant::NewMapStrAny({{"args", copy}, {"name", Variant("n")}});
      const Variant listed = Variant::NewList({v, Variant(1)});
      const Variant listed_copy = Variant::NewList({copy, Variant(1)});
      for (const auto& [value, plain] : {std::pair{&v, &copy}, std::pair{&wrapped, &wrapped_copy},
                                         std::pair{&listed, &listed_copy}}) {
        Result<std::string> want = EncodeJSON(*plain);
        ASSERT_TRUE(want.ok());
        Result<std::string> got = EncodeJSON(*value);
        ASSERT_TRUE(got.ok());
        EXPECT_TRUE(got.value() == want.value()) << text.substr(0, 40) << " changed " << changed;
        std::string out = "prefix";
        ASSERT_TRUE(AppendJSON(*value, &out).ok());
        EXPECT_TRUE(out == "prefix" + want.value()) << text.substr(0, 40);
      }
    }
  }
}

TEST(EncodeJSONTest, DeepNestingNeedsNoCallStack) {
  // The innermost empty list counts as the first level, hence the loop from 1. At this depth
  // nesting must neither fail nor be taken for a cycle.
  constexpr int kDepth = 10000;
  Variant v = Variant::NewList();
  for (int i = 1; i < kDepth; ++i) v = Variant::NewList({v});
  Result<std::string> r = EncodeJSON(v);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), std::string(kDepth, '[') + std::string(kDepth, ']'));
}

}  // namespace
}  // namespace qova::jsontext
