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
  char digits[32] = {};  // read in whole 16-byte moves by WritePlainDecimal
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
// The room WritePlainDecimal needs at its output: it stores whole 8- and 16-byte moves, of which
// only part may count.
inline constexpr int kPlainDecimalRoom = 48;

// Writes the `count` (1 to 17) digits at `digits` (d1 first; 32 bytes there must be readable)
// as a plain decimal with d1 at the power `exponent` (-7 to 20) of ten: "0.000ddd", "ddd000"
// or "dd.ddd", with a leading '-' when `negative`. Needs kPlainDecimalRoom bytes at `o`;
// returns the end of what was written. Fixed-size moves: a move of a variable size would be a
// call.
inline char* WritePlainDecimal(char* o, bool negative, const char* digits, int count,
                               int exponent) {
  *o = '-';
  o += negative ? 1 : 0;
  if (exponent < 0) {
    std::memcpy(o, "0.000000", 8);
    o += 1 - exponent;  // "0." and -exponent - 1 zeros
    std::memcpy(o, digits, 16);
    std::memcpy(o + 16, digits + 16, 8);
    return o + count;
  }
  const int integer_digits = exponent + 1;
  if (count <= integer_digits) {
    std::memcpy(o, digits, 16);
    std::memcpy(o + 16, digits + 16, 8);
    o += count;
    for (int i = count; i < integer_digits; ++i) *o++ = '0';
    return o;
  }
  std::memcpy(o, digits, 16);  // integer_digits < count <= 17
  o += integer_digits;
  *o++ = '.';
  std::memcpy(o, digits + integer_digits, 16);
  return o + (count - integer_digits);
}

inline char* WritePlainDecimal(char* o, const DecimalDigits& d) {
  return WritePlainDecimal(o, d.negative, d.digits, d.count, d.exponent);
}

}  // namespace qova::any::internal

#endif  // QOVA_ANY_FLOAT_LAYOUT_H_
