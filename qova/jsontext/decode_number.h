// Reading one JSON number as a 64-bit float, correctly rounded. Internal to qova/jsontext.
#ifndef QOVA_JSONTEXT_DECODE_NUMBER_H_
#define QOVA_JSONTEXT_DECODE_NUMBER_H_

#include <cstdint>
#include <cstring>

#include "qova/jsontext/decode_errors.h"

namespace qova::jsontext::internal {

namespace number_detail {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline bool Fail(SyntaxFault* fault, const char* context) {
  fault->context = context;
  return false;
}

inline constexpr std::uint64_t kPow10[] = {1,      10,      100,      1000,     10000,
                                           100000, 1000000, 10000000, 100000000};

// Eight bytes of text read as a little-endian word, with '0' taken off each byte: a digit is
// then 0 to 9. The high bit of each byte that is not a digit: a carry only leaves a byte that
// is itself not a digit, so the lowest flagged byte is the first non-digit.
inline std::uint64_t NonDigits(std::uint64_t x) {
  return ((x + 0x7676767676767676ull) | x) & 0x8080808080808080ull;
}

// The value of the first n (1 to 8) digits of such a word.
inline std::uint64_t DigitsValue(std::uint64_t x, int n) {
  // The n digits, moved to the top bytes with zeros before them, as one 8-digit number.
  if (n < 8) x <<= 8 * (8 - n);
  x = x * 10 + (x >> 8);
  return (((x & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
          (((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
         32;
}

// Reads the run of decimal digits at `p` (stopping at `end`) into `*mantissa`, eight at a time
// where the text allows; returns the number of digits. The mantissa wraps beyond 19 digits, which
// the caller sees from the count.
inline int ReadDigits(const char*& p, const char* end, std::uint64_t* mantissa) {
  int count = 0;
  std::uint64_t m = *mantissa;
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    x ^= 0x3030303030303030ull;  // digits become 0 to 9
    const std::uint64_t bad = NonDigits(x);
    const int n = bad == 0 ? 8 : __builtin_ctzll(bad) >> 3;
    if (n == 0) break;
    m = m * kPow10[n] + DigitsValue(x, n);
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

inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace number_detail

// The commonest numbers, read with two word loads at most: a minus or not, up to seven digits,
// and a point and up to seven more digits or not, with no exponent. Needs 17 bytes readable at
// `p`. False, with `p` unmoved, for any other text (ReadNumber's to read); else the value is
// the one ReadNumber gives, by the same one division (none for a whole number), and `p` is
// past the number.
[[gnu::always_inline]] inline bool ReadShortNumber(const char*& p, const char* end, double* value) {
  const char* q = p;
  const bool neg = *q == '-';
  q += neg ? 1 : 0;
  if (end - q < 16) return false;
  std::uint64_t x;
  std::memcpy(&x, q, 8);
  x ^= 0x3030303030303030ull;
  std::uint64_t bad = number_detail::NonDigits(x);
  if (bad == 0) return false;  // eight digits or more
  const int n = __builtin_ctzll(bad) >> 3;
  if (n == 0 || (n > 1 && *q == '0')) return false;  // no digit, or a leading zero
  std::uint64_t mantissa = number_detail::DigitsValue(x, n);
  q += n;
  int fraction = 0;
  if (*q == '.') {
    std::memcpy(&x, q + 1, 8);
    x ^= 0x3030303030303030ull;
    bad = number_detail::NonDigits(x);
    if (bad == 0) return false;
    fraction = __builtin_ctzll(bad) >> 3;
    if (fraction == 0) return false;
    mantissa = mantissa * number_detail::kPow10[fraction] + number_detail::DigitsValue(x, fraction);
    q += fraction + 1;
  }
  if ((*q | 0x20) == 'e') return false;
  // At most fourteen digits: the mantissa and the power of ten are exact doubles.
  double d = static_cast<double>(mantissa);
  if (fraction != 0) d /= number_detail::kExactPowersOfTen[fraction];
  *value = neg ? -d : d;
  p = q;
  return true;
}

// The number text [start, end), already known to be well-formed, that ReadNumber does not read
// by itself, with the range rules of ReadNumber. When `decimal` is set, the text's value is
// exactly mantissa * 10^scale (its sign aside), and read by one exact multiplication or
// division where a small mantissa allows one.
bool ReadLongNumber(const char* start, const char* end, bool neg, bool decimal,
                    std::uint64_t mantissa, int scale, double* value, bool* out_of_range);

// Reads the number at `p` (which is on a '-' or a digit) as the nearest 64-bit float and moves
// `p` past it. A number beyond the largest finite float sets *out_of_range and reads as 0; one
// too small for any float reads as 0 of its sign. On a syntax error gives false with *fault set
// and `p` on the offending character (or at `end`). Short decimals are read exactly by one
// multiplication or division, here; the rest through ReadLongNumber. Inline: a call per number
// costs about a tenth of the reading of a text of numbers.
[[gnu::always_inline]] inline bool ReadNumber(const char*& p, const char* end, double* value,
                                              bool* out_of_range, SyntaxFault* fault) {
  const char* const start = p;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
    if (p == end) return number_detail::Fail(fault, nullptr);
    if (!number_detail::IsDigit(*p)) return number_detail::Fail(fault, "in numeric literal");
  }
  // Up to 19 digits fit in the mantissa; beyond that the exact reader takes over.
  std::uint64_t mantissa = 0;
  int digits = 0;
  int fraction_digits = 0;
  if (*p == '0') {
    ++p;
  } else {
    digits = number_detail::ReadDigits(p, end, &mantissa);
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end) return number_detail::Fail(fault, nullptr);
    if (!number_detail::IsDigit(*p))
      return number_detail::Fail(fault, "after decimal point in numeric literal");
    fraction_digits = number_detail::ReadDigits(p, end, &mantissa);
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
    if (p == end) return number_detail::Fail(fault, nullptr);
    if (!number_detail::IsDigit(*p))
      return number_detail::Fail(fault, "in exponent of numeric literal");
    while (p < end && number_detail::IsDigit(*p)) {
      if (exponent < 100000) {
        exponent = exponent * 10 + (*p - '0');
      } else {
        big_exponent = true;
      }
      ++p;
    }
    if (exp_neg) exponent = -exponent;
  }

  const int scale = exponent - fraction_digits;
  constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
  if (digits <= 19 && !big_exponent && mantissa <= kExactLimit && scale >= -22 && scale <= 22) {
    // The mantissa and the power of ten are exact doubles, so one multiplication or division
    // rounds correctly (and 0 stays 0 of its sign).
    double d = static_cast<double>(mantissa);
    d = scale >= 0 ? d * number_detail::kExactPowersOfTen[scale]
                   : d / number_detail::kExactPowersOfTen[-scale];
    *value = neg ? -d : d;
    return true;
  }
  return ReadLongNumber(start, p, neg, digits <= 19 && !big_exponent, mantissa, scale, value,
                        out_of_range);
}

}  // namespace qova::jsontext::internal

#endif  // QOVA_JSONTEXT_DECODE_NUMBER_H_
