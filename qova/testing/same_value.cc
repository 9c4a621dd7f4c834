/*
 * Compares two values for identity rather than meaning: the kinds must agree first, then the kind
 * decides how the contents are compared. SameBits is the looser check for bare doubles, because it
 * lets any two NaNs match.
 */
#include "qova/testing/same_value.h"

#include <cmath>
#include <cstring>

namespace qova::testing {

using any::Kind;

bool SameValue(const any::Variant& a, const any::Variant& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kFloat64: {
      // The bytes are compared because == would call 0.0 and -0.0 equal and a NaN unequal to
      // itself.
      const double x = a.as_float64(), y = b.as_float64();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Kind::kFloat32: {
      const float x = a.as_float32(), y = b.as_float32();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Kind::kBytes:
      return a.bytes() == b.bytes();
    case Kind::kList:
      return a.list() == b.list();
    case Kind::kMapStrAny:
    case Kind::kPlainMap:
      return a.str_map() == b.str_map();
    case Kind::kKeyedMap:
      return a.keyed_map() == b.keyed_map();
    case Kind::kRef:
      return a.ref() == b.ref();
    case Kind::kOther:
      return a.other() == b.other();
    default:
      return a == b;
  }
}

bool SameBits(double a, double b) {
  // NaNs with different payloads fail the memcmp and pass by the second test; 0.0 against -0.0
  // fails both.
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

}  // namespace qova::testing
