#include "qova/jsontext/encode_number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qova/any/float_layout.h"

namespace qova::jsontext::internal {
namespace {

__extension__ typedef unsigned __int128 U128;

constexpr std::uint64_t kPowersOfTen[] = {1u,
                                          10u,
                                          100u,
                                          1000u,
                                          10000u,
                                          100000u,
                                          1000000u,
                                          10000000u,
                                          100000000u,
                                          1000000000u,
                                          10000000000u,
                                          100000000000u,
                                          1000000000000u,
                                          10000000000000u,
                                          100000000000000u,
                                          1000000000000000u,
                                          10000000000000000u,
                                          100000000000000000u,
                                          1000000000000000000u,
                                          10000000000000000000u};
constexpr int kMaxShortFractionDigits = 19;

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
};
template <>
struct Layout<float> {
  using Bits = std::uint32_t;
  static constexpr int kFractionBits = 23;
  static constexpr unsigned kExponentMask = 0xFF;
  static constexpr int kBias = 127;
  static constexpr float kExactIntLimit = 16777216.0f;  // 2^24
};

// The plain form of a non-integral `f` with 1e-6 <= |f| < 2^53 (so a normal float with
// |f| = M * 2^-s, s > 0) that is the value of a short decimal, found in exact integer arithmetic
// instead of the general shortest-digits search: the fewest fraction digits k for which the
// decimal m / 10^k nearest to |f| reads back as f. It does when it lies within half a unit in the
// last place of f: |m * 2^s - M * 10^k| < 10^k / 2, or equal when M is even (reading rounds ties
// to even). Since f's rounding interval is symmetric (f is not a power of two), an integer lies
// in it if the nearest one does, and that one is the candidate closest to f, as the general
// search would choose; with fewer fraction digits fewer digits in all. Returns nullptr, having
// written nothing, for powers of two, ties between two candidates and anything needing more
// than kMaxShortFractionDigits fraction digits.
template <class F>
char* WriteShortDecimal(F f, char* o) {
  using L = Layout<F>;
  typename L::Bits bits;
  std::memcpy(&bits, &f, sizeof bits);
  const std::uint64_t fraction = bits & ((typename L::Bits{1} << L::kFractionBits) - 1);
  if (fraction == 0) return nullptr;  // a power of two
  const int biased = static_cast<int>((bits >> L::kFractionBits) & L::kExponentMask);
  const std::uint64_t significand = fraction | (std::uint64_t{1} << L::kFractionBits);
  const int shift = L::kBias + L::kFractionBits - biased;  // 1 to 72 in the range allowed
  const U128 unit = U128{1} << shift;
  const U128 half = unit >> 1;
  const U128 even = (significand & 1) == 0 ? 1 : 0;  // a boundary reads back as f too
  for (int k = 1; k <= kMaxShortFractionDigits; ++k) {
    // |f| * 10^k = scaled / 2^s. Rounding it to the nearest integer m leaves `low` / 2^s with
    // |low - half| the distance to m (in units of 2^-s); m reads back when that is below
    // 10^k / 2, or equal for even significands. One range check, no branch on the digits.
    const std::uint64_t scale = kPowersOfTen[k];
    const U128 rounded = static_cast<U128>(significand) * scale + half;
    const U128 low = rounded & (unit - 1);
    if (low - half + (scale >> 1) - 1 + even >= scale - 1 + 2 * even) continue;
    if (low == 0) return nullptr;  // two candidates equally near
    const U128 m = rounded >> shift;
    if ((m >> 64) != 0) return nullptr;  // cannot happen below 2^53; kept for safety
    // m has no trailing zero: otherwise k - 1 digits would have read back already, and no
    // candidate with k = 0 reads back since f is not whole.
    char digits[24];
    const char* const end = WriteUint(static_cast<std::uint64_t>(m), digits);
    const int count = static_cast<int>(end - digits);
    return any::internal::WritePlainDecimal(o, f < 0, digits, count, count - k - 1);
  }
  return nullptr;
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
  const bool exponent_form = a < F(1e-6) || a >= F(1e21);
  if (!exponent_form && a < L::kExactIntLimit) {
    if (char* end = WriteShortDecimal(f, o)) return end;
  }
  if (exponent_form) {
    const char* end = std::to_chars(o, o + kMaxNumberText, f, std::chars_format::scientific).ptr;
    return WriteExponentForm(o, end);
  }
  char sci[kMaxNumberText];
  const char* end = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific).ptr;
  return any::internal::WritePlainDecimal(o, any::internal::SplitScientific(sci, end));
}

}  // namespace

char* WriteFloat64(double d, char* o) { return WriteFiniteFloat(d, o); }
char* WriteFloat32(float f, char* o) { return WriteFiniteFloat(f, o); }

}  // namespace qova::jsontext::internal
