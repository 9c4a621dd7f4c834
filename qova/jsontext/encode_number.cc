#include "qova/jsontext/encode_number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qova/any/float_layout.h"

namespace qova::jsontext::internal {
namespace {

__extension__ typedef unsigned __int128 U128;

// 5^k for k = 0 to 27, the largest below 2^64.
constexpr std::uint64_t kPowersOfFive[] = {
    1u,
    5u,
    25u,
    125u,
    625u,
    3125u,
    15625u,
    78125u,
    390625u,
    1953125u,
    9765625u,
    48828125u,
    244140625u,
    1220703125u,
    6103515625u,
    30517578125u,
    152587890625u,
    762939453125u,
    3814697265625u,
    19073486328125u,
    95367431640625u,
    476837158203125u,
    2384185791015625u,
    11920928955078125u,
    59604644775390625u,
    298023223876953125u,
    1490116119384765625u,
    7450580596923828125u,
};
constexpr int kMaxShortFractionDigits = 27;

// The bit layout of each float width.
template <class F>
struct Layout;
template <>
struct Layout<double> {
  using Bits = std::uint64_t;
  static constexpr int kFractionBits = 52;
  static constexpr unsigned kExponentMask = 0x7FF;
  static constexpr int kBias = 1023;
  static constexpr double kExactIntLimit = 9007199254740992.0;  // 2^53
  static constexpr std::uint64_t kShortestLimit = 100000000000000000u;  // 10^17
};
template <>
struct Layout<float> {
  using Bits = std::uint32_t;
  static constexpr int kFractionBits = 23;
  static constexpr unsigned kExponentMask = 0xFF;
  static constexpr int kBias = 127;
  static constexpr float kExactIntLimit = 16777216.0f;  // 2^24
  static constexpr std::uint64_t kShortestLimit = 1000000000u;  // 10^9
};

// A float's shortest digits as a decimal m / 10^k (m without trailing zeros).
struct ShortDecimal {
  std::uint64_t m;
  int k;
};

// The search of FindShortDecimal below from k on, in words of type W, wide enough for 2^t with
// t = s - k: r is M * 5^k mod 2^t, the part of |f| * 10^k below one unit, in units of 2^-t.
// Each step multiplies by ten, which in these units is a multiplication of r by five (mod the
// next, halved, unit), so no step needs a wide product.
template <class W>
ShortDecimal SearchShortDecimal(std::uint64_t significand, int s, int k, int last,
                                std::uint64_t limit) {
  int t = s - k;
  W r = static_cast<W>((static_cast<U128>(significand) * kPowersOfFive[k]) &
                       ((U128{1} << t) - 1));
  W half = W{1} << (t - 1);  // half a unit
  for (; k <= last; ++k) {
    // Twice the distance from |f| * 10^k to the nearest integer m, in units of 2^-t; m reads
    // back when that is below 5^k (never equal: 5^k is odd).
    const W twice_distance = r < half ? r << 1 : (half - (r - half)) << 1;
    if (twice_distance < kPowersOfFive[k]) {
      if (r == half) break;  // two candidates equally near
      const U128 m = (static_cast<U128>(significand) * kPowersOfFive[k] + half) >> t;
      if (m >= limit) break;  // more digits than the shortest form has
      // m has no trailing zero: otherwise k - 1 digits would have read back already (and none
      // with fewer than the first k tried, as said below; with k = 0 none, since f is not whole).
      return {static_cast<std::uint64_t>(m), k};
    }
    if (t <= 1) break;  // at t = 0, |f| * 10^k is whole, so k would have been found already
    r = (r * 5) & (half - 1);  // a wrapped product is fine: only the bits below half count
    half >>= 1;
    --t;
  }
  return {0, 0};
}

// The shortest digits of a normal, non-integral `f` that is the value of a short decimal, found
// in exact integer arithmetic instead of the general shortest-digits search: the fewest fraction
// digits k for which the decimal m / 10^k nearest to |f| reads back as f. With
// |f| = M * 2^-s and t = s - k, |f| * 10^k = M * 5^k / 2^t, and m reads back when it lies within
// half a unit in the last place of f: |m * 2^t - M * 5^k| < 5^k / 2 (5^k is odd, so the
// distance, an integer, never equals the bound, and how reading breaks ties does not matter).
// Since f's rounding interval is symmetric (f is not a power of two), an integer lies in it if
// the nearest one does, and that one is the candidate closest to f, as the general search would
// choose; with fewer fraction digits fewer digits in all. Gives k = 0 (no result) for powers of
// two, subnormals, ties between two candidates and anything needing more than
// kMaxShortFractionDigits fraction digits or more digits than the shortest form ever has.
template <class F>
ShortDecimal FindShortDecimal(F f) {
  using L = Layout<F>;
  typename L::Bits bits;
  std::memcpy(&bits, &f, sizeof bits);
  const std::uint64_t fraction = bits & ((typename L::Bits{1} << L::kFractionBits) - 1);
  const int biased = static_cast<int>((bits >> L::kFractionBits) & L::kExponentMask);
  if (fraction == 0 || biased == 0) return {0, 0};  // a power of two, or subnormal
  const std::uint64_t significand = fraction | (std::uint64_t{1} << L::kFractionBits);
  const int s = L::kBias + L::kFractionBits - biased;  // |f| = significand * 2^-s, s > 0
  // No fewer fraction digits can work than the position of |f|'s first digit less one:
  // |f| < 2^(53 - s), so its decimal exponent is at most floor((53 - s) * log10(2)).
  const int exponent_bound = ((L::kFractionBits + 1 - s) * 78913) >> 18;
  const int k = std::max(1, -exponent_bound - 1);
  // Beyond 17 more, m would have more digits than the shortest form ever has.
  const int last = std::min(kMaxShortFractionDigits, k + 18);
  // |f| * 10^k far below 1/2 even at the last k, or whole already at the first; or more
  // fraction digits needed than 5^k fits in a word for.
  if (s - k >= 128 || s - k <= 0 || k > last) return {0, 0};
  if (s - k < 64) {
    return SearchShortDecimal<std::uint64_t>(significand, s, k, last, L::kShortestLimit);
  }
  return SearchShortDecimal<U128>(significand, s, k, last, L::kShortestLimit);
}

// The plain form of a short decimal: "0.00ddd" or "ddd.ddd".
char* WritePlainShort(bool negative, ShortDecimal d, char* o) {
  char digits[32];
  const int count = static_cast<int>(WriteUint(d.m, digits) - digits);
  return any::internal::WritePlainDecimal(o, negative, digits, count, count - d.k - 1);
}

// The exponent form of a short decimal below 1: "d.ddde-X" or "de-XX", the exponent without
// leading zeros.
char* WriteExponentShort(bool negative, ShortDecimal d, char* o) {
  char digits[32];
  const int count = static_cast<int>(WriteUint(d.m, digits) - digits);
  const int exponent = d.k - count + 1;  // d1 is at 10^-exponent
  *o = '-';
  o += negative ? 1 : 0;
  *o++ = digits[0];
  if (count > 1) {
    *o++ = '.';
    std::memcpy(o, digits + 1, 16);  // one fixed move, of which count - 1 bytes count
    o += count - 1;
  }
  *o++ = 'e';
  *o++ = '-';
  return WriteUint(static_cast<std::uint64_t>(exponent), o);
}

// Writes the exponent form from std::to_chars's shortest scientific form, with a negative
// exponent's leading zero dropped ("1e-07" becomes "1e-7"); positive exponents here are at
// least 21 and never shortened.
char* WriteExponentForm(char* o, const char* end) {
  const std::size_t len = static_cast<std::size_t>(end - o);
  char* out_end = o + len;
  if (len >= 4 && o[len - 4] == 'e' && o[len - 3] == '-' && o[len - 2] == '0') {
    o[len - 2] = o[len - 1];
    --out_end;
  }
  return out_end;
}

template <class F>
char* WriteFiniteFloat(F f, char* o) {
  using L = Layout<F>;
  const F a = std::fabs(f);
  // Whole numbers below 2^53 (2^24 for 32-bit floats) are their own shortest digits: any other
  // digit string with as few digits is a different integer, at least one unit away.
  if (a < L::kExactIntLimit && f == static_cast<F>(static_cast<std::int64_t>(f))) {
    if (f == 0 && std::signbit(f)) {
      std::memcpy(o, "-0", 2);
      return o + 2;
    }
    return WriteInt(static_cast<std::int64_t>(f), o);
  }
  const bool small = a < F(1e-6);
  const bool exponent_form = small || a >= F(1e21);
  if (small || a < L::kExactIntLimit) {
    const ShortDecimal d = FindShortDecimal(f);
    if (d.k != 0) return small ? WriteExponentShort(f < 0, d, o) : WritePlainShort(f < 0, d, o);
  }
  if (exponent_form) {
    const char* end = std::to_chars(o, o + kMaxNumberText, f, std::chars_format::scientific).ptr;
    return WriteExponentForm(o, end);
  }
  char sci[48];
  const char* end = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific).ptr;
  return any::internal::WritePlainDecimal(o, any::internal::SplitScientific(sci, end));
}

}  // namespace

char* WriteFloat64(double d, char* o) { return WriteFiniteFloat(d, o); }
char* WriteFloat32(float f, char* o) { return WriteFiniteFloat(f, o); }

}  // namespace qova::jsontext::internal
