// A model's answer in one call: Reply(value) encodes a value and tags it so that a host's
// Value (qova/modelcall/response.h) gives it back.
//
//   return qova::modelcall::Reply(map);              // JSON object, "map"
//   return qova::modelcall::Reply("done");           // the text itself, "string"
//   return qova::modelcall::Reply(2.5);              // "2.5", "float"
//   return qova::Error("no such key");          // an error is returned as it is
#ifndef QOVA_MODELCALL_REPLY_H_
#define QOVA_MODELCALL_REPLY_H_

#include <memory>

#include "qova/any/error.h"
#include "qova/any/variant.h"
#include "qova/modelcall/model.h"

namespace qova::modelcall {

// `value` as a Response, by its kind:
//   text                        the text's bytes as they are, "string"
//   integer, sized integer      its decimal digits, "int"
//   float, 32-bit float         its shortest digits ("2.5", "1e+06", "NaN", "+Inf"), "float"
//   list                        JSON text, "array"
//   MapStrAny, plain map        JSON text, "map"
//   byte string                 the bytes as they are (absent stays absent), "bytes"
//   null, boolean, and the rest JSON text, "interface"
// Fails with EncodeJSON's error for a value that has no JSON form (a NaN inside a list, say).
Result<std::unique_ptr<Response>> Reply(const any::Variant& value);

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_REPLY_H_
