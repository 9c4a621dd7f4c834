// DefaultText: the default text of any Variant (the "%v" form). Never fails.
//
// Kinds and their texts:
//   null "<nil>"; booleans "true"/"false"; integers and sized integers in decimal; floats and
//   32-bit floats by FloatText/Float32Text; text unchanged; byte strings "[1 2]"; lists
//   "[a b]"; maps "map[k1:v1 k2:v2]" with members sorted by key; other values by Other::Text().
//   A reference at the top level to a list, a map or an other value is "&" + that value's
//   text; any other reference (and every reference inside a list or map) is "0x" + the
//   lower-case hexadecimal address of the cell it refers to; the null reference is "<nil>".
//
// Keyed maps sort their keys by group first: null, booleans (false before true), numbers of any
// numeric kind (by exact value; NaN first), text (by unsigned bytes), then every other kind
// (in the order the map holds them).
//
// A list or map met again inside itself is written "<cycle>", and nesting deeper than
// kMaxTextDepth levels is cut off as "<too deep>", so DefaultText always terminates and keeps
// its stack use bounded.
#ifndef QOVA_ANY_TEXT_H_
#define QOVA_ANY_TEXT_H_

#include <string>

#include "qova/any/variant.h"

namespace qova::any {

// Containers nested deeper than this are written as "<too deep>".
inline constexpr int kMaxTextDepth = 1000;

std::string DefaultText(const Variant& v);
// Appends DefaultText(v) to *out.
void AppendDefaultText(std::string* out, const Variant& v);

// The float text of a binary64 value: "NaN", "+Inf", "-Inf", or the shortest round-trip
// digits, written in exponent form ("1e+06", "5e-324") when the decimal exponent is below -4
// or at least 6, and in plain form ("0.0001", "123456", "-0") otherwise.
std::string FloatText(double f);
// The same for a binary32 value, with the shortest digits that read back at 32 bits.
std::string Float32Text(float f);
void AppendFloatText(std::string* out, double f);
void AppendFloat32Text(std::string* out, float f);

}  // namespace qova::any

#endif  // QOVA_ANY_TEXT_H_
