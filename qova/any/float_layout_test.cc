/*
 * Checks the float layout in two halves and then as a whole. Plain feeds a table of digits to
 * WritePlainDecimal, and a second table compares SplitScientific with what std::to_chars writes.
 * The last test joins both and reads the text back with std::from_chars, so a lost digit or
 * misplaced point shows up as a changed value.
 */
#include "qova/any/float_layout.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <string>
#include <string_view>

namespace qova::any::internal {
namespace {

// The digits go through a zeroed 32-byte array because WritePlainDecimal moves whole blocks of 16
// or 24 bytes whatever the count; read straight from a literal such as "1", they would be overrun.
std::string Plain(std::string_view digits, int exponent, bool negative = false) {
  char padded[32] = {};
  std::memcpy(padded, digits.data(), digits.size());
  char buf[kPlainDecimalRoom];
  char* end = WritePlainDecimal(buf, negative, padded, static_cast<int>(digits.size()), exponent);
  return std::string(buf, end);
}

TEST(FloatLayoutTest, PlainDecimalMovesThePoint) {
  struct Case {
    std::string_view digits;
    int exponent;
    bool negative;
    std::string_view want;
  };
  // "15" at exponent 2 needs three integer digits, so one zero is appended. The signed 17-digit
  // row at -7 reaches kMaxPlainDecimal: 1 + 2 + 6 + 17 = 26 characters.
  const Case cases[] = {
      {"1", 0, false, "1"},
      {"1", 5, false, "100000"},
      {"1", 20, true, "-100000000000000000000"},
      {"15", 0, false, "1.5"},
      {"15", 1, false, "15"},
      {"15", 2, false, "150"},
      {"12345", 2, true, "-123.45"},
      {"1", -1, false, "0.1"},
      {"1", -6, false, "0.000001"},
      {"12345678901234567", -7, true, "-0.00000012345678901234567"},
      {"12345678901234567", 20, true, "-123456789012345670000"},
      {"17976931348623157", 16, false, "17976931348623157"},
      {"17976931348623157", 15, false, "1797693134862315.7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Plain(c.digits, c.exponent, c.negative), c.want) << c.want;
  }
}

TEST(FloatLayoutTest, SplitsWhatToCharsWrites) {
  struct Case {
    double value;
    bool negative;
    std::string_view digits;
    int exponent;
  };
  const Case cases[] = {
      {1.0, false, "1", 0},
      {-2.5e-300, true, "25", -300},
      {1e21, false, "1", 21},
      {123.456, false, "123456", 2},
      {5e-324, false, "5", -324},
      {1.7976931348623157e308, false, "17976931348623157", 308},
      {-0.0, true, "0", 0},
  };
  for (const Case& c : cases) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, c.value, std::chars_format::scientific);
    const DecimalDigits d = SplitScientific(buf, r.ptr);
    EXPECT_EQ(d.negative, c.negative) << c.value;
    EXPECT_EQ(std::string_view(d.digits, static_cast<std::size_t>(d.count)), c.digits) << c.value;
    EXPECT_EQ(d.exponent, c.exponent) << c.value;
  }
}

// Split and laid out again, the digits read back as the same float.
TEST(FloatLayoutTest, PlainLayoutReadsBack) {
  // The exponents stay within WritePlainDecimal's range: -4.5e-7 has -7 and 9.999999e20 has 20.
  for (double v : {0.1, 1.0 / 3, 2.0 / 3e6, 123456.789, 9.999999e20, -4.5e-7, 7e-7, 1e20}) {
    char sci[64];
    const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    char plain[kPlainDecimalRoom];
    char* end = WritePlainDecimal(plain, SplitScientific(sci, r.ptr));
    double back = 0;
    std::from_chars(plain, end, back);
    EXPECT_EQ(back, v) << std::string(plain, end);
  }
}

}  // namespace
}  // namespace qova::any::internal
