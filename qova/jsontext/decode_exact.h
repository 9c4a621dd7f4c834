// The exact JSON reader: the one that defines every result and every error text. Internal to
// qova/jsontext.
#ifndef QOVA_JSONTEXT_DECODE_EXACT_H_
#define QOVA_JSONTEXT_DECODE_EXACT_H_

#include <string_view>

#include "qova/any/error.h"
#include "qova/any/variant.h"

namespace qova::jsontext::internal {

// Reads exactly one JSON value, with whitespace allowed around it. With `list_only`, a
// top-level value other than an array or null is a type error (after the whole text has been
// checked for syntax errors, which win); the value is then null or a list.
Result<any::Variant> DecodeExact(std::string_view text, bool list_only);

}  // namespace qova::jsontext::internal

#endif  // QOVA_JSONTEXT_DECODE_EXACT_H_
