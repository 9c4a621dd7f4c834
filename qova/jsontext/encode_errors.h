// The error texts of the JSON writer. Internal to qova/jsontext.
#ifndef QOVA_JSONTEXT_ENCODE_ERRORS_H_
#define QOVA_JSONTEXT_ENCODE_ERRORS_H_

#include <string_view>

#include "qova/any/error.h"
#include "qova/any/variant.h"

namespace qova::jsontext::internal {

// "json: unsupported value: NaN", "... +Inf" or "... -Inf" for a float that is not finite.
Error NonFiniteError(double d);
// "json: unsupported type: <name>".
Error UnsupportedTypeError(std::string_view name);
// "json: unsupported value: encountered a cycle via <kind>".
Error CycleError(any::Kind kind);

}  // namespace qova::jsontext::internal

#endif  // QOVA_JSONTEXT_ENCODE_ERRORS_H_
