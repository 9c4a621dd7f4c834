/*
 * Checks the conversion of text and Variants to numbers, both the values and the errors. The
 * larger tests pair inputs with expected outcomes in a table and run the rows through one loop,
 * where a failed ASSERT ends the test and a failed EXPECT lets the next rows run. ReadNumber is
 * tested by itself, for syntax and then for rounding and range; the Any tests show which kinds
 * reach it through their default text and which are converted directly. The throwing conversions
 * are compared with their Try forms, so both must give the same number or the same error.
 */
#include "qova/any/any.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qova/any/error.h"

namespace qova::any {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// This is 2^63 - 1, which no double holds exactly; the nearest one is 2^63, and several integer
// rows depend on that.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Expected outcome of a conversion: a number (compared bit for bit, so signed zeros and NaN
// count) or an error code.
struct Outcome {
  // Empty when the conversion must fail. The code counts only then, so Is leaves it at its
  // default.
  std::optional<double> value;
  ErrorCode code = ErrorCode::kGeneric;
};
Outcome Is(double v) { return {v}; }
const Outcome kSyntax{std::nullopt, ErrorCode::kSyntax};
const Outcome kRange{std::nullopt, ErrorCode::kRange};

// Any NaN satisfies a wanted NaN, as NaN never equals itself; its sign and payload are not looked
// at. Since 0.0 == -0.0 holds, the sign bit is compared separately, or a lost minus in "-0" would
// go unnoticed.
void ExpectSameDouble(double got, double want, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << " gave " << got;
  } else {
    EXPECT_EQ(got, want) << what;
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << what << ": sign of zero";
  }
}

struct TextCase {
  std::string text;
  Outcome want;
};

TEST(ReadNumberTest, Syntax) {
  // Some rows fail for a reason that is easy to miss. In "0x1e5" the e is a hex digit, so the
  // required p is missing. In "1e5.5" the exponent scan stops at the point and leaves text over.
  // "0_x1p0" does not start with 0x, so it is scanned as decimal and its underscore has no digit
  // after it. The row with a zero byte gives its length explicitly, or the string would end early
  // as a valid "1". Among the good rows, "0x1_fp1_0" is 0x1f times 2^10, or 31744.
  const std::vector<TextCase> cases = {
      {"2.5", Is(2.5)},
      {"1e3", Is(1000)},
      {"1E+3", Is(1000)},
      {"1e-3", Is(0.001)},
      {"-2", Is(-2)},
      {"+2", Is(2)},
      {"-0", Is(-0.0)},
      {".5", Is(0.5)},
      {"5.", Is(5)},
      {"+.5e1", Is(5)},
      {"007", Is(7)},
      {".", kSyntax},
      {"+", kSyntax},
      {"-", kSyntax},
      {"", kSyntax},
      {"e5", kSyntax},
      {".e5", kSyntax},
      {"1e", kSyntax},
      {"1e+", kSyntax},
      {"1.5.2", kSyntax},
      {"1e5.5", kSyntax},
      {"--1", kSyntax},
      {"+-1", kSyntax},
      {" 1", kSyntax},
      {"1 ", kSyntax},
      {"\t1", kSyntax},
      {"1\n", kSyntax},
      {std::string("1\0", 2), kSyntax},
      {"abc", kSyntax},
      {"1a", kSyntax},
      // Hexadecimal: the binary exponent is required.
      {"0x1p-2", Is(0.25)},
      {"0X1P+2", Is(4)},
      {"-0xA.8p0", Is(-10.5)},
      {"0x.8p1", Is(1)},
      {"0x1.p1", Is(2)},
      {"0xffp0", Is(255)},
      {"0x10", kSyntax},
      {"0x1.8", kSyntax},
      {"0x", kSyntax},
      {"0xp1", kSyntax},
      {"0x.p1", kSyntax},
      {"0x1p", kSyntax},
      {"0x1p0x1", kSyntax},
      {"0x1e5", kSyntax},
      {"0x1pA", kSyntax},
      // Special values.
      {"Infinity", Is(kInf)},
      {"-inf", Is(-kInf)},
      {"+INF", Is(kInf)},
      {"iNfInItY", Is(kInf)},
      {"infinit", kSyntax},
      {"infs", kSyntax},
      {"NaN", Is(kNaN)},
      {"nan", Is(kNaN)},
      {"+NaN", kSyntax},
      {"-nan", kSyntax},
      {"nan1", kSyntax},
      // Underscores: one at a time, only between digits or right after "0x".
      {"1_000", Is(1000)},
      {"1_2_3.4_5", Is(123.45)},
      {"1e1_0", Is(1e10)},
      {"0x_1p0", Is(1)},
      {"0x1_fp1_0", Is(31 * 1024.0)},
      {"1__000", kSyntax},
      {"_1", kSyntax},
      {"1_", kSyntax},
      {"-_1", kSyntax},
      {"1_.5", kSyntax},
      {"1._5", kSyntax},
      {"1_e5", kSyntax},
      {"1e_5", kSyntax},
      {"1e+_5", kSyntax},
      {"1e5_", kSyntax},
      {"0_x1p0", kSyntax},
      {"0x1_p0", kSyntax},
      {"0x1p_0", kSyntax},
      {"0x__1p0", kSyntax},
      {"inf_", kSyntax},
  };
  for (const TextCase& c : cases) {
    Result<double> r = ReadNumber(c.text);
    if (c.want.value) {
      // The message is built only when the assertion fails, so error() is read only from a failed
      // result, and *r below only from a good one.
      ASSERT_TRUE(r.ok()) << "\"" << c.text << "\": " << r.error().message();
      ExpectSameDouble(*r, *c.want.value, c.text);
    } else {
      ASSERT_FALSE(r.ok()) << "\"" << c.text << "\" gave " << *r;
      EXPECT_EQ(r.error().code(), c.want.code) << c.text;
    }
  }
}

TEST(ReadNumberTest, RoundsCorrectlyAndTellsOverflowFromUnderflow) {
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even 2^53; a
  // non-zero digit far behind the point tips it up to 2^53 + 2. When from_chars reports out of
  // range, the sign of digit position plus exponent decides: "1000e306" gives 4 + 306 = 310 and
  // overflows, "100000e-330" gives 6 - 330 = -324 and becomes zero, and "0x0.001p1040" gives -8 +
  // 1040 = 1032 and overflows despite its leading zeros.
  const std::vector<TextCase> cases = {
      {"0.1000000000000000055511151231257827021181583404541015625", Is(0.1)},
      {"9007199254740993", Is(9007199254740992.0)},  // a tie goes to even
      {"9007199254740993.0000000000000000001", Is(9007199254740994.0)},
      {"9007199254740995", Is(9007199254740996.0)},
      {"0x1.00000000000008p0", Is(1.0)},  // tie, even
      {"0x1.000000000000080000001p0", Is(1.0 + 0x1p-52)},
      {"0x1.00000000000018p0", Is(1.0 + 0x1p-51)},  // tie, even upwards
      {"1.7976931348623157e308", Is(std::numeric_limits<double>::max())},
      {"1.7976931348623158e308", Is(std::numeric_limits<double>::max())},
      {"0x1.fffffffffffffp1023", Is(std::numeric_limits<double>::max())},
      {"0.0001e312", Is(1e308)},
      {"5e-324", Is(5e-324)},
      {"3e-324", Is(5e-324)},
      {"0x1p-1074", Is(0x1p-1074)},
      // Overflow fails.
      {"1e400", kRange},
      {"-1e400", kRange},
      {"1.7976931348623159e308", kRange},
      {"1000e306", kRange},
      {"1e99999999999999999999999", kRange},
      {"0x1p1024", kRange},
      {"0x1.fffffffffffff8p1023", kRange},  // rounds up to 2^1024
      {"0x0.001p1040", kRange},
      // Underflow gives zero with the sign.
      {"1e-400", Is(0.0)},
      {"-1e-400", Is(-0.0)},
      {"2e-324", Is(0.0)},
      {"0.00001e-320", Is(0.0)},
      {"100000e-330", Is(0.0)},
      {"1e-99999999999999999999999", Is(0.0)},
      {"0x1p-1075", Is(0.0)},  // half the smallest subnormal: tie to even zero
      {"-0x1p-2000", Is(-0.0)},
      {"0x1000p-1090", Is(0.0)},
      // Zero with any exponent is zero.
      {"0e999999999999999", Is(0.0)},
      {"-0.000e-999999999", Is(-0.0)},
      {"0x0p99999", Is(0.0)},
  };
  for (const TextCase& c : cases) {
    Result<double> r = ReadNumber(c.text);
    if (c.want.value) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      ExpectSameDouble(*r, *c.want.value, c.text);
    } else {
      ASSERT_FALSE(r.ok()) << c.text << " gave " << *r;
      EXPECT_EQ(r.error().code(), c.want.code) << c.text;
    }
  }
}

TEST(ReadNumberTest, MessageNamesTheTextAndTheReason) {
  EXPECT_EQ(ReadNumber("abc").error().message(),
            "cannot convert \"abc\" to a number: invalid syntax");
  EXPECT_EQ(ReadNumber("1e400").error().message(),
            "cannot convert \"1e400\" to a number: value out of range");
  EXPECT_EQ(ReadNumber("").error().message(), "cannot convert \"\" to a number: invalid syntax");
  // The quoted text must stay printable and unambiguous: the quote and the backslash each get a
  // backslash, the newline becomes \n and the byte 1 becomes \x01.
  EXPECT_EQ(ReadNumber("a\"\\\n\x01").error().message(),
            "cannot convert \"a\\\"\\\\\\n\\x01\" to a number: invalid syntax");
}

// An Other value whose text the test chooses, to show that this text is what gets read: "42"
// converts and "{x}" does not.
class Record : public Other {
 public:
  explicit Record(std::string text) : text_(std::move(text)) {}
  std::string TypeName() const override { return "Record"; }
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

struct ValueCase {
  const char* name;
  Variant value;
  Outcome want;
};

TEST(AnyTest, CFloat64) {
  // Only the plain null counts as 0: absent bytes and a null reference are read by their text and
  // fail, as does true, which is not taken as 1. The 32-bit 0.1f goes through its shortest digits
  // and gives 0.1, where plain widening would give about 0.10000000149. Integers round to the
  // nearest double, so 2^53 + 1 becomes 2^53 and the largest uint64 becomes 2^64.
  const std::vector<ValueCase> cases = {
      {"null", Variant(), Is(0)},
      {"float NaN", Variant(kNaN), Is(kNaN)},
      {"float -inf", Variant(-kInf), Is(-kInf)},
      {"float -0", Variant(-0.0), Is(-0.0)},
      {"integer 3", Variant(3), Is(3)},
      {"integer max", Variant(kMax), Is(9223372036854775808.0)},
      {"int64 2^53+1", Variant::Int64(9007199254740993), Is(9007199254740992.0)},
      {"int8", Variant::Int8(-5), Is(-5)},
      {"uint64 max", Variant::Uint64(UINT64_MAX), Is(18446744073709551616.0)},
      {"float32 0.1", Variant::Float32(0.1f), Is(0.1)},
      {"float32 16777216", Variant::Float32(16777216.0f), Is(16777216.0)},
      {"float32 NaN", Variant::Float32(std::numeric_limits<float>::quiet_NaN()), Is(kNaN)},
      {"float32 -inf", Variant::Float32(-std::numeric_limits<float>::infinity()), Is(-kInf)},
      {"float32 -0", Variant::Float32(-0.0f), Is(-0.0)},
      {"text 2.5", Variant("2.5"), Is(2.5)},
      {"text 0x1p-2", Variant("0x1p-2"), Is(0.25)},
      {"text 0x10", Variant("0x10"), kSyntax},
      {"text 1_000", Variant("1_000"), Is(1000)},
      {"text Infinity", Variant("Infinity"), Is(kInf)},
      {"text +NaN", Variant("+NaN"), kSyntax},
      {"text with space", Variant(" 2"), kSyntax},
      {"empty text", Variant(""), kSyntax},
      {"text 1e400", Variant("1e400"), kRange},
      {"text 1e-400", Variant("1e-400"), Is(0)},
      {"boolean true", Variant(true), kSyntax},
      {"bytes", Variant::Bytes("\x01\x02"), kSyntax},
      {"absent bytes", Variant::FromBytes(nullptr), kSyntax},
      {"list", Variant::NewList({Variant(1)}), kSyntax},
      {"map", Variant::NewPlainMap(), kSyntax},
      {"null reference", Variant::FromRef(nullptr), kSyntax},
      {"reference to a float", Variant::NewRef(Variant(1.0)), kSyntax},
      {"other with a numeric text", Variant::FromOther(std::make_shared<Record>("42")), Is(42)},
      {"other", Variant::FromOther(std::make_shared<Record>("{x}")), kSyntax},
  };
  for (const ValueCase& c : cases) {
    const Any any(c.value);
    // The form without exceptions gives the same number, or the error the others throw.
    const Result<double> tried = any.TryCFloat64();
    if (c.want.value) {
      // Declared outside the macro, because ASSERT_NO_THROW runs its statement in a block of its
      // own.
      double got = 0;
      ASSERT_NO_THROW(got = any.CFloat64()) << c.name;
      ExpectSameDouble(got, *c.want.value, c.name);
      ExpectSameDouble(any.CFloat(), *c.want.value, c.name);
      ASSERT_TRUE(tried.ok()) << c.name << ": " << tried.error().message();
      ExpectSameDouble(tried.value(), *c.want.value, c.name);
    } else {
      // Caught by hand because EXPECT_THROW checks only the type, while the code and message here
      // must match those of TryCFloat64.
      try {
        (void)any.CFloat64();
        ADD_FAILURE() << c.name << ": no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), c.want.code) << c.name;
        ASSERT_FALSE(tried.ok()) << c.name;
        EXPECT_EQ(tried.error().message(), e.message()) << c.name;
        EXPECT_EQ(tried.error().code(), e.code()) << c.name;
      }
      EXPECT_THROW((void)any.CFloat(), Error) << c.name;
    }
  }
}

// The message quotes the default text of the value: the bytes 1 and 2 appear as [1 2]. CInt fails
// through the same conversion, so it names false in the same way.
TEST(AnyTest, ErrorNamesTheDefaultText) {
  try {
    (void)Any(Variant::Bytes("\x01\x02")).CFloat64();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot convert \"[1 2]\" to a number: invalid syntax");
  }
  try {
    (void)Any(Variant(false)).CInt();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot convert \"false\" to a number: invalid syntax");
    EXPECT_EQ(e.code(), ErrorCode::kSyntax);
  }
}

struct IntCase {
  const char* name;
  Variant value;
  std::optional<int64_t> want;  // nullopt: raises
};

TEST(AnyTest, CInt) {
  // A native integer is returned untouched, while a sized one passes through a double: 2^53 + 1
  // loses its last bit, and Int64 max becomes 2^63 and is saturated back to kMax. Ties go to even:
  // 2^52 - 0.5 is cut to 4503599627370495, which is odd, and moves up, while 2^52 - 1.5 is cut to
  // an even number and stays. 0.49999999999999994 would give 1 if rounding first added 0.5.
  // Infinity gives 0 and is not saturated.
  const std::vector<IntCase> cases = {
      {"null", Variant(), 0},
      {"integer -7", Variant(-7), -7},
      {"integer max", Variant(kMax), kMax},  // returned as is, not through a float
      {"integer min", Variant(kMin), kMin},
      {"float 2.5", Variant(2.5), 2},
      {"float 3.5", Variant(3.5), 4},
      {"float -2.5", Variant(-2.5), -2},
      {"float 0.5", Variant(0.5), 0},
      {"float 1.5", Variant(1.5), 2},
      {"float 2.5000000000000004", Variant(2.5000000000000004), 3},
      {"float -0.4", Variant(-0.4), 0},
      {"float -0.5", Variant(-0.5), 0},
      {"float -1.5", Variant(-1.5), -2},
      {"float -0.6", Variant(-0.6), -1},
      {"float 0.49999999999999994", Variant(0.49999999999999994), 0},
      {"float 2^52-0.5", Variant(4503599627370495.5), 4503599627370496},
      {"float 2^52-1.5", Variant(4503599627370494.5), 4503599627370494},
      {"float 2^53", Variant(9007199254740992.0), 9007199254740992},
      {"float 1e20", Variant(1e20), kMax},
      {"float -1e20", Variant(-1e20), kMin},
      {"float 2^63", Variant(9223372036854775808.0), kMax},
      {"float -2^63", Variant(-9223372036854775808.0), kMin},
      {"float below 2^63", Variant(9223372036854774784.0), 9223372036854774784},
      {"float NaN", Variant(kNaN), 0},
      {"float +inf", Variant(kInf), 0},
      {"float -inf", Variant(-kInf), 0},
      {"float32 2.5", Variant::Float32(2.5f), 2},
      {"text 2.5", Variant("2.5"), 2},
      {"text 3.5", Variant("3.5"), 4},
      {"text -0", Variant("-0"), 0},
      {"text 1e20", Variant("1e20"), kMax},
      {"text Inf", Variant("Inf"), 0},
      {"text NaN", Variant("NaN"), 0},
      {"text 0x1.8p1", Variant("0x1.8p1"), 3},
      {"text abc", Variant("abc"), std::nullopt},
      {"empty text", Variant(""), std::nullopt},
      {"text 1e400", Variant("1e400"), std::nullopt},
      {"int64 2^53+1", Variant::Int64(9007199254740993), 9007199254740992},
      {"int64 max", Variant::Int64(kMax), kMax},
      {"int64 -7", Variant::Int64(-7), -7},
      {"uint64 max", Variant::Uint64(UINT64_MAX), kMax},
      {"boolean false", Variant(false), std::nullopt},
      {"list", Variant::NewList(), std::nullopt},
  };
  for (const IntCase& c : cases) {
    const Any any(c.value);
    const Result<int64_t> tried = any.TryCInt();
    if (c.want) {
      int64_t got = 0;
      ASSERT_NO_THROW(got = any.CInt()) << c.name;
      EXPECT_EQ(got, *c.want) << c.name;
      ASSERT_TRUE(tried.ok()) << c.name << ": " << tried.error().message();
      EXPECT_EQ(tried.value(), *c.want) << c.name;
    } else {
      EXPECT_THROW((void)any.CInt(), Error) << c.name;
      ASSERT_FALSE(tried.ok()) << c.name;
      // Rounding adds no error of its own, so the message must be the one from the float
      // conversion of the same value.
      EXPECT_EQ(tried.error().message(), Any(c.value).TryCFloat64().error().message()) << c.name;
    }
  }
}

// A range error from text is not turned into saturation. "1e20" fits a double and CInt saturates
// it to kMax, but "1e400" already fails in ReadNumber and that error is passed on.
TEST(AnyTest, CIntRaisesTheConversionError) {
  try {
    (void)Any(Variant("1e400")).CInt();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kRange);
    EXPECT_EQ(e.message(), "cannot convert \"1e400\" to a number: value out of range");
  }
}

}  // namespace
}  // namespace qova::any
