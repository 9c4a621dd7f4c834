// Identity checks for values in tests and fuzz targets.
#ifndef QOVA_TESTING_SAME_VALUE_H_
#define QOVA_TESTING_SAME_VALUE_H_

#include "qova/any/variant.h"

namespace qova::testing {

// True when `a` and `b` are the same value: the same kind and, for the kinds held by handle
// (bytes, lists, maps, references, other values), the very same handle; floating-point values
// bit for bit; everything else by equality.
bool SameValue(const any::Variant& a, const any::Variant& b);

// True when two doubles have the same bits, or are both NaN.
bool SameBits(double a, double b);

}  // namespace qova::testing

#endif  // QOVA_TESTING_SAME_VALUE_H_
