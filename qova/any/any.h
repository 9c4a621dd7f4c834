// Any: wraps one Variant and converts it to numbers. CFloat64/CFloat/CInt raise qova::Error.
//
// CFloat64: null gives 0, a float (binary64) is returned as it is, and every other value is
// read back from its DefaultText by ReadNumber (so a 32-bit float 0.1f gives 0.1, and a
// boolean, list or map always raises).
// CInt: null gives 0, a native integer is returned as it is; every other value goes through
// CFloat64 and is rounded to the nearest whole number (ties to even), saturated to the signed
// 64-bit range; NaN and the infinities give 0.
//
// The error raised is the one ReadNumber gives: ErrorCode::kSyntax or ErrorCode::kRange, with a
// message naming the text, e.g. `cannot convert "abc" to a number: invalid syntax`.
#ifndef QOVA_ANY_ANY_H_
#define QOVA_ANY_ANY_H_

#include <cstdint>
#include <string_view>
#include <utility>

#include "qova/any/error.h"
#include "qova/any/variant.h"

namespace qova::any {

class Any {
 public:
  explicit Any(Variant value) : value_(std::move(value)) {}
  const Variant& value() const { return value_; }

  double CFloat64() const;
  double CFloat() const { return CFloat64(); }
  std::int64_t CInt() const;

  // The same conversions without exceptions: the number, or the very error that CFloat64 and
  // CInt throw.
  Result<double> TryCFloat64() const;
  Result<std::int64_t> TryCInt() const;

 private:
  Variant value_;
};

// Reads the whole of `text` as a binary64 number, correctly rounded (nearest, ties to even).
// Accepted: an optional sign; then "inf" or "infinity" in any case; or "nan" in any case and
// only without a sign; or a decimal mantissa (digits with at most one ".", at least one digit)
// with an optional exponent ("e"/"E", optional sign, digits); or a hexadecimal mantissa
// ("0x"/"0X", hex digits with at most one ".", at least one digit) with a required binary
// exponent ("p"/"P", optional sign, decimal digits). A single "_" may stand between two digits,
// or between "0x" and a digit, in the mantissa and the exponent. Nothing else may stand before
// or after, white space included.
// A magnitude that rounds beyond the largest finite float fails with ErrorCode::kRange; one
// too small for the smallest non-zero float gives zero with its sign. Syntax errors give
// ErrorCode::kSyntax.
Result<double> ReadNumber(std::string_view text);

// Rounds f to the nearest whole number (ties to even) and saturates it to the signed 64-bit
// range; NaN and the infinities give 0. This is the integer step of CInt.
std::int64_t RoundToInt64(double f);

}  // namespace qova::any

#endif  // QOVA_ANY_ANY_H_
