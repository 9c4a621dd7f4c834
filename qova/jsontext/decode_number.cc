// Reading JSON numbers as 64-bit floats, correctly rounded: short decimals exactly by one
// multiplication or division, the rest through std::from_chars.
#include "qova/jsontext/decode_number.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace qova::jsontext::internal {
namespace {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool Fail(SyntaxFault* fault, const char* context) {
  fault->context = context;
  return false;
}

// Reads the run of decimal digits at `p` (stopping at `end`) into `*mantissa`, eight at a time
// where the text allows; returns the number of digits. The mantissa wraps beyond 19 digits, which
// the caller sees from the count.
inline int ReadDigits(const char*& p, const char* end, std::uint64_t* mantissa) {
  static constexpr std::uint64_t kPow10[] = {1,      10,      100,      1000,     10000,
                                             100000, 1000000, 10000000, 100000000};
  int count = 0;
  std::uint64_t m = *mantissa;
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    x ^= 0x3030303030303030ull;  // digits become 0 to 9
    // High bit of each byte that is not a digit. A carry only leaves a byte that is itself not a
    // digit, so the lowest flagged byte is the first non-digit.
    const std::uint64_t bad = ((x + 0x7676767676767676ull) | x) & 0x8080808080808080ull;
    const int n = bad == 0 ? 8 : __builtin_ctzll(bad) >> 3;
    if (n == 0) break;
    // The n digits, moved to the top bytes with zeros before them, as one 8-digit number.
    if (n < 8) x <<= 8 * (8 - n);
    x = x * 10 + (x >> 8);
    x = (((x & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
        32;
    m = m * kPow10[n] + x;
    count += n;
    p += n;
    if (n < 8) {
      *mantissa = m;
      return count;
    }
  }
  while (p < end && IsDigit(*p)) {
    m = m * 10 + static_cast<std::uint64_t>(*p - '0');
    ++count;
    ++p;
  }
  *mantissa = m;
  return count;
}

constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Whether the number text [p, end), already known to be a well-formed JSON number, is so large
// (rather than so small) that it cannot be a finite float. Only called for texts that the float
// reader found out of range, which are either above 1e308 or below 1e-323.
bool IsHuge(const char* p, const char* end) {
  if (*p == '-') ++p;
  // Position of the first non-zero digit relative to the decimal point, in powers of ten.
  long long magnitude = 0;
  bool seen_nonzero = false;
  bool in_fraction = false;
  for (; p < end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      in_fraction = true;
    } else if (!seen_nonzero) {
      if (*p != '0') {
        seen_nonzero = true;
        if (!in_fraction) magnitude = 1;
      } else if (in_fraction) {
        --magnitude;
      }
    } else if (!in_fraction) {
      ++magnitude;
    }
  }
  long long exponent = 0;
  if (p < end) {
    ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    for (; p < end; ++p) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
    }
    if (neg) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

bool ReadNumber(const char*& p, const char* end, double* value, bool* out_of_range,
                SyntaxFault* fault) {
  const char* const start = p;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
    if (p == end) return Fail(fault, nullptr);
    if (!IsDigit(*p)) return Fail(fault, "in numeric literal");
  }
  // Up to 19 digits fit in the mantissa; beyond that the exact reader takes over.
  std::uint64_t mantissa = 0;
  int digits = 0;
  int fraction_digits = 0;
  if (*p == '0') {
    ++p;
  } else {
    digits = ReadDigits(p, end, &mantissa);
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end) return Fail(fault, nullptr);
    if (!IsDigit(*p)) return Fail(fault, "after decimal point in numeric literal");
    fraction_digits = ReadDigits(p, end, &mantissa);
    digits += fraction_digits;
  }
  int exponent = 0;
  bool big_exponent = false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_neg = false;
    if (p < end && (*p == '+' || *p == '-')) {
      exp_neg = *p == '-';
      ++p;
    }
    if (p == end) return Fail(fault, nullptr);
    if (!IsDigit(*p)) return Fail(fault, "in exponent of numeric literal");
    while (p < end && IsDigit(*p)) {
      if (exponent < 100000) {
        exponent = exponent * 10 + (*p - '0');
      } else {
        big_exponent = true;
      }
      ++p;
    }
    if (exp_neg) exponent = -exponent;
  }

  // Fast path: the mantissa and the power of ten are both exact doubles, so one multiplication
  // or division rounds correctly.
  int scale = exponent - fraction_digits;
  constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
  if (digits <= 19 && !big_exponent && mantissa <= kExactLimit) {
    if (mantissa == 0) {
      *value = neg ? -0.0 : 0.0;
      return true;
    }
    // A power above 1e22 is not exact, but a small mantissa can take the excess digits.
    while (scale > 22 && mantissa <= kExactLimit / 10) {
      mantissa *= 10;
      --scale;
    }
    if (scale >= -22 && scale <= 22) {
      double d = static_cast<double>(mantissa);
      d = scale >= 0 ? d * kExactPowersOfTen[scale] : d / kExactPowersOfTen[-scale];
      *value = neg ? -d : d;
      return true;
    }
  }
  double d = 0;
  const auto r = std::from_chars(start, p, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (IsHuge(start, p)) {
      *out_of_range = true;
      d = 0;
    } else {
      d = neg ? -0.0 : 0.0;
    }
  }
  *value = d;
  return true;
}

}  // namespace qova::jsontext::internal
