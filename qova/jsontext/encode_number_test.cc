#include "qova/jsontext/encode_number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace qova::jsontext::internal {
namespace {

template <class F>
std::string Write(F f) {
  char buf[kMaxNumberText];
  char* end = sizeof(F) == 8 ? WriteFloat64(static_cast<double>(f), buf)
                             : WriteFloat32(static_cast<float>(f), buf);
  return std::string(buf, end);
}

// A non-integral float in the plain range below the exact-integer limit comes out as the
// shortest fixed form that std::to_chars gives at the float's own width, whichever way the
// writer found its digits (the short-decimal search in integers, or the general one).
template <class F>
void CheckAgainstFixed(F f) {
  const F a = std::fabs(f);
  const F limit = sizeof(F) == 8 ? F(9007199254740992.0) : F(16777216.0f);
  if (!(a >= F(1e-6)) || !(a < limit) || f == std::trunc(f)) return;
  char want[64];
  const auto r = std::to_chars(want, want + sizeof want, f, std::chars_format::fixed);
  ASSERT_EQ(Write(f), std::string(want, r.ptr)) << static_cast<double>(f);
}

TEST(EncodeNumberTest, ShortDecimalsMatchTheGeneralSearch32) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 300000; ++i) {
    const float m = static_cast<float>(rng() >> (40 + rng() % 24));
    const float f = m / std::pow(10.0f, static_cast<float>(rng() % 12));
    CheckAgainstFixed(f);
    CheckAgainstFixed(-f);
    CheckAgainstFixed(std::nextafter(f, 0.0f));
    CheckAgainstFixed(std::nextafter(f, 1e30f));
    const auto bits = static_cast<std::uint32_t>(rng() % (0x4B800000u - 0x35860000u) + 0x35860000u);
    float x;
    std::memcpy(&x, &bits, sizeof x);
    CheckAgainstFixed(x);
  }
}

// The edges of the short-decimal search: the smallest plain value (the widest shift), digits
// that need more fraction digits than the search tries, powers of two, values next to them, and
// the widest significands just below the exact-integer limits.
TEST(EncodeNumberTest, ShortDecimalEdges) {
  const double doubles[] = {1e-6,
                            std::nextafter(1e-6, 1.0),
                            1.0000000000000002e-6,
                            1.2345678901234567e-6,
                            0.1234567890123456789,
                            1e-19,
                            0.0000099999999999999999,
                            0.5,
                            0.75,
                            std::nextafter(0.5, 1.0),
                            std::nextafter(0.5, 0.0),
                            std::ldexp(1.0, -20),
                            std::ldexp(1.0, -19) * 3,
                            4503599627370495.5,
                            2251799813685247.75,
                            1125899906842623.875,
                            0.30000000000000004,
                            2.675,
                            1.005,
                            9.5367431640625e-7};
  for (double d : doubles) {
    CheckAgainstFixed(d);
    CheckAgainstFixed(-d);
  }
  const float floats[] = {1e-6f,
                          std::nextafter(1e-6f, 1.0f),
                          0.1f,
                          1.0f / 3.0f,
                          8388607.5f,
                          4194303.75f,
                          0.5f,
                          std::nextafter(0.5f, 1.0f),
                          1.17549435e-7f,
                          3.4e-6f};
  for (float f : floats) {
    CheckAgainstFixed(f);
    CheckAgainstFixed(-f);
  }
}

// Below 1e-6 the exponent form comes from the same digits as std::to_chars's shortest scientific
// form, with the exponent's leading zero dropped.
template <class F>
void CheckAgainstScientific(F f) {
  if (!(std::fabs(f) < F(1e-6)) || f == 0) return;
  char want[64];
  const auto r = std::to_chars(want, want + sizeof want, f, std::chars_format::scientific);
  std::string text(want, r.ptr);
  const std::size_t e = text.find('e');
  if (text[e + 2] == '0') text.erase(e + 2, 1);
  ASSERT_EQ(Write(f), text) << text;
}

TEST(EncodeNumberTest, SmallShortDecimalsMatchTheGeneralSearch) {
  std::mt19937_64 rng(8);
  for (int i = 0; i < 200000; ++i) {
    // m / 10^k with up to 17 digits and k up to 34, their neighbours, and arbitrary bits.
    const double m = static_cast<double>(rng() >> (7 + rng() % 57));
    const double d = m / std::pow(10.0, static_cast<double>(7 + rng() % 28));
    CheckAgainstScientific(d);
    CheckAgainstScientific(-std::nextafter(d, 0.0));
    CheckAgainstScientific(std::nextafter(d, 1.0));
    const std::uint64_t bits = rng() % 0x3EB0000000000000ull;  // below about 1e-6
    double x;
    std::memcpy(&x, &bits, sizeof x);
    CheckAgainstScientific(x);
    const float mf = static_cast<float>(rng() >> (40 + rng() % 24));
    const float f = mf / std::pow(10.0f, static_cast<float>(7 + rng() % 25));
    CheckAgainstScientific(f);
    CheckAgainstScientific(std::nextafter(f, 0.0f));
    const auto bits32 = static_cast<std::uint32_t>(rng() % 0x35860000u);
    float y;
    std::memcpy(&y, &bits32, sizeof y);
    CheckAgainstScientific(y);
  }
  for (double d : {1e-7, 9.99999e-7, 1.5e-10, 1e-27, 1.2345678901234567e-20, 9.5367431640625e-7,
                   2.2250738585072014e-308, 4.9406564584124654e-324, 1e-28, 3.0e-27}) {
    CheckAgainstScientific(d);
    CheckAgainstScientific(std::nextafter(d, 0.0));
    CheckAgainstScientific(std::nextafter(d, 1.0));
  }
}

TEST(EncodeNumberTest, IntegersAndForms) {
  char buf[kMaxNumberText];
  EXPECT_EQ(std::string(buf, WriteInt(INT64_MIN, buf)), "-9223372036854775808");
  EXPECT_EQ(std::string(buf, WriteUint(UINT64_MAX, buf)), "18446744073709551615");
  EXPECT_EQ(Write(-1.7976931348623157e308), "-1.7976931348623157e+308");
  EXPECT_EQ(Write(-2.2250738585072014e-308), "-2.2250738585072014e-308");
  EXPECT_EQ(Write(1.5e-7), "1.5e-7");
  EXPECT_EQ(Write(-0.0f), "-0");
  EXPECT_EQ(Write(-3.4028235e38f), "-3.4028235e+38");
  EXPECT_EQ(Write(1.4e-45f), "1e-45");
  EXPECT_EQ(Write(123456789012345680000.0), "123456789012345680000");
  EXPECT_EQ(Write(-16777217.0f), "-16777216");
}

// Integers are written by different routes by magnitude (a table below 1000, eight digits at a
// time above): every small one and both sides of each power of ten come out as std::to_chars
// writes them, with and without a sign.
TEST(EncodeNumberTest, IntegersMatchToChars) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t v = 0; v <= 100000; ++v) values.push_back(v);
  for (std::uint64_t p = 10; p <= 10000000000000000000ull; p *= 10) {
    for (std::uint64_t v : {p - 1, p, p + 1}) values.push_back(v);
    if (p > UINT64_MAX / 10) break;
  }
  values.push_back(UINT64_MAX);
  for (std::uint64_t v : values) {
    char got[kMaxNumberText];
    char want[32];
    EXPECT_EQ(std::string(got, WriteUint(v, got)),
              std::string(want, std::to_chars(want, want + 32, v).ptr));
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
      const auto n = -static_cast<std::int64_t>(v);
      EXPECT_EQ(std::string(got, WriteInt(n, got)),
                std::string(want, std::to_chars(want, want + 32, n).ptr));
    }
  }
}

}  // namespace
}  // namespace qova::jsontext::internal
