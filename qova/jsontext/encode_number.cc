#include "qova/jsontext/encode_number.h"

// {fmt}'s shortest-digits search, compiled in from its headers: libqova does not link {fmt}.
// With the full table of powers of ten (about 10 KiB) in place of the compressed one, which
// rebuilds each entry with further multiplications: a fifth less time per float.
#define FMT_HEADER_ONLY
#define FMT_USE_FULL_CACHE_DRAGONBOX 1
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "qova/any/float_layout.h"

namespace qova::jsontext::internal {
namespace {

// The whole numbers that are exact at each width.
template <class F>
struct Layout;
template <>
struct Layout<double> {
  static constexpr double kExactIntLimit = 9007199254740992.0;  // 2^53
};
template <>
struct Layout<float> {
  static constexpr float kExactIntLimit = 16777216.0f;  // 2^24
};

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
  // The shortest digits that read back as f at its own width, the nearest to f among them
  // (Dragonbox, from {fmt}): significand * 10^exponent, without trailing zeros.
  const auto decimal = fmt::detail::dragonbox::to_decimal(f);
  char digits[32];
  const int count = static_cast<int>(WriteUint(decimal.significand, digits) - digits);
  const int exponent = decimal.exponent + count - 1;  // the power of ten of the first digit
  const bool negative = std::signbit(f);
  if (a >= F(1e-6) && a < F(1e21)) {
    return any::internal::WritePlainDecimal(o, negative, digits, count, exponent);
  }
  // Exponent form: "d.ddde-X", the exponent without leading zeros (it is at least 21 when
  // positive, at least 7 when negative).
  *o = '-';
  o += negative ? 1 : 0;
  *o++ = digits[0];
  if (count > 1) {
    *o++ = '.';
    std::memcpy(o, digits + 1, 16);  // one fixed move, of which count - 1 bytes count
    o += count - 1;
  }
  *o++ = 'e';
  *o++ = exponent < 0 ? '-' : '+';
  return WriteUint(static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent), o);
}

}  // namespace

char* WriteFloat64(double d, char* o) { return WriteFiniteFloat(d, o); }
char* WriteFloat32(float f, char* o) { return WriteFiniteFloat(f, o); }

}  // namespace qova::jsontext::internal
