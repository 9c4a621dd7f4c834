/*
 * Builds errors under two codes: kUnsupportedValue for non-finite floats and cycles,
 * kUnsupportedType for a type that has no JSON form.
 */
#include "qova/jsontext/encode_errors.h"

#include <cmath>
#include <string>

namespace qova::jsontext::internal {

Error NonFiniteError(double d) {
  // NaN has to be ruled out first: `d > 0` is false for it, so it would be reported as -Inf.
  if (std::isnan(d)) return Error("json: unsupported value: NaN", ErrorCode::kUnsupportedValue);
  return Error(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf",
               ErrorCode::kUnsupportedValue);
}

Error UnsupportedTypeError(std::string_view name) {
  return Error("json: unsupported type: " + std::string(name), ErrorCode::kUnsupportedType);
}

Error CycleError(any::Kind kind) {
  return Error(
      std::string("json: unsupported value: encountered a cycle via ") + any::KindName(kind),
      ErrorCode::kUnsupportedValue);
}

}  // namespace qova::jsontext::internal
