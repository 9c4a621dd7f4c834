// The decimal layouts of a float's shortest digits, shared by the default text and the JSON
// writer. Internal to the library (not installed).
//
// Both start from what std::to_chars writes in scientific form ("-d.ddde+XX", the shortest
// round-trip digits) and differ only in when they move the point instead of keeping the
// exponent, so the splitting and the plain layout live here once.
#ifndef QOVA_ANY_FLOAT_LAYOUT_H_
#define QOVA_ANY_FLOAT_LAYOUT_H_

#include <cstring>

namespace qova::any::internal {

// A float's digits d1 d2 ... dn and the decimal exponent of d1: the value is
// (-)d1.d2...dn × 10^exponent.
struct DecimalDigits {
  bool negative = false;
  int count = 0;  // 1 to 17
  int exponent = 0;
  char digits[20] = {};
};

// Splits the scientific form that std::to_chars wrote into [first, last).
inline DecimalDigits SplitScientific(const char* first, const char* last) {
  DecimalDigits d;
  const char* p = first;
  d.negative = *p == '-';
  if (d.negative) ++p;
  d.digits[d.count++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) d.digits[d.count++] = *p;
  }
  // p is at 'e', followed by a sign and at least two digits.
  const bool negative_exponent = p[1] == '-';
  int x = 0;
  for (p += 2; p < last; ++p) x = x * 10 + (*p - '0');
  d.exponent = negative_exponent ? -x : x;
  return d;
}

// The longest plain layout for the exponents the callers use (-7 to 20): a sign, "0.", six
// zeros and 17 digits, or a sign and 21 integer digits.
inline constexpr int kMaxPlainDecimal = 26;

// Writes the `count` digits at `digits` (d1 first, no trailing zeros needed) as a plain decimal
// with d1 at the power `exponent` of ten: "0.000ddd", "ddd000" or "dd.ddd", with a leading '-'
// when `negative`. Returns the end of what was written.
inline char* WritePlainDecimal(char* o, bool negative, const char* digits, int count,
                               int exponent) {
  if (negative) *o++ = '-';
  if (exponent < 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -exponent - 1; ++i) *o++ = '0';
    std::memcpy(o, digits, static_cast<std::size_t>(count));
    return o + count;
  }
  const int integer_digits = exponent + 1;
  if (count <= integer_digits) {
    std::memcpy(o, digits, static_cast<std::size_t>(count));
    o += count;
    for (int i = count; i < integer_digits; ++i) *o++ = '0';
    return o;
  }
  std::memcpy(o, digits, static_cast<std::size_t>(integer_digits));
  o += integer_digits;
  *o++ = '.';
  std::memcpy(o, digits + integer_digits, static_cast<std::size_t>(count - integer_digits));
  return o + (count - integer_digits);
}

inline char* WritePlainDecimal(char* o, const DecimalDigits& d) {
  return WritePlainDecimal(o, d.negative, d.digits, d.count, d.exponent);
}

}  // namespace qova::any::internal

#endif  // QOVA_ANY_FLOAT_LAYOUT_H_
