// The numbers that the reader in decode_number.h does not read by itself: up to 19 digits by one
// exact multiplication or division where a small mantissa allows one, else by the Eisel-Lemire
// method (from fast_float's headers); the rest, and the few cases that method leaves open, by
// std::from_chars.
#include "qova/jsontext/decode_number.h"

#include <fast_float/fast_float.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace qova::jsontext::internal {
namespace {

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

bool ReadLongNumber(const char* start, const char* end, bool neg, bool decimal,
                    std::uint64_t mantissa, int scale, double* value, bool* out_of_range) {
  constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
  if (decimal && mantissa <= kExactLimit) {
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
      d = scale >= 0 ? d * number_detail::kExactPowersOfTen[scale]
                     : d / number_detail::kExactPowersOfTen[-scale];
      *value = neg ? -d : d;
      return true;
    }
  }
  if (decimal) {
    using Format = fast_float::binary_format<double>;
    // The nearest float to mantissa * 10^scale, or a negative power2 when it cannot tell.
    const fast_float::adjusted_mantissa am = fast_float::compute_float<Format>(scale, mantissa);
    if (am.power2 >= 0) {
      if (am.power2 == Format::infinite_power()) {
        *out_of_range = true;
        *value = 0;
        return true;
      }
      double d = 0;
      fast_float::to_float(neg, am, d);  // too small for any float: 0 of the number's sign
      *value = d;
      return true;
    }
  }
  double d = 0;
  const auto r = std::from_chars(start, end, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (IsHuge(start, end)) {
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
