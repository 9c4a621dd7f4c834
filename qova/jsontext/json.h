// The JSON text of payloads and results: a writer for any Variant and a payload reader.
//
// The writer produces compact text (no whitespace at all), map members in ascending order of
// their keys' bytes, the escaping that both sides of the model protocol rely on, and numbers in
// their shortest round-trip form. Every JSON text that the library writes goes through it.
//
// The reader follows RFC 8259 strictly and gives only null, booleans, 64-bit floats (for every
// number), texts, lists and plain maps. Its error messages are part of the wire contract.
//
// All functions are pure: any number of threads may call them at once, as long as nobody changes
// a map inside the value being written at the same time.
#ifndef QOVA_JSONTEXT_JSON_H_
#define QOVA_JSONTEXT_JSON_H_

#include <string>
#include <string_view>

#include "qova/any/error.h"
#include "qova/any/variant.h"

namespace qova::jsontext {

// The whole JSON text of `v`, or an error and no text.
//
// Errors (qova::Error):
//   kUnsupportedType   "json: unsupported type: <type>" for a keyed map whose keys are not
//                      integers, and for an Other without a JSON form;
//   kUnsupportedValue  "json: unsupported value: NaN" / "+Inf" / "-Inf", and
//                      "json: unsupported value: encountered a cycle via <type>" for a value
//                      that contains itself.
Result<std::string> EncodeJSON(const any::Variant& v);

// Appends the JSON text of `v` to *out. On error, *out is restored to its old size.
Status AppendJSON(const any::Variant& v, std::string* out);

// Appends `s` as a JSON string (quotes included) by the writer's escaping rule.
void AppendJSONString(std::string_view s, std::string* out);

// Reads a payload: `null` gives an absent list (nullptr), an array its elements; anything else
// is an error.
//
// Errors (qova::Error):
//   kSyntax  "unexpected end of JSON input", or "invalid character <c> <context>"; a syntax
//            error anywhere in the text wins over any type error;
//   kType    "json: cannot unmarshal <object|string|number|bool> into a list of values" for a
//            top-level value that is not an array, and
//            "json: cannot unmarshal number <text> into a 64-bit float" for a number beyond the
//            largest finite float; the first one in text order is returned.
Result<any::List> DecodeJSONList(std::string_view text);

// Reads exactly one JSON value of any kind, with whitespace allowed around it, by the same rules
// as DecodeJSONList (numbers are floats, objects plain maps, the same errors except that no
// top-level kind is rejected).
Result<any::Variant> DecodeJSONValue(std::string_view text);

}  // namespace qova::jsontext

#endif  // QOVA_JSONTEXT_JSON_H_
