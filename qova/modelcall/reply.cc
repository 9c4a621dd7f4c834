/*
 * Turns a dynamic value into a tagged Response: text, numbers and bytes are written directly,
 * while other kinds pass through the JSON encoder, whose error is returned in place of a Response.
 */
#include "qova/modelcall/reply.h"

#include <string>
#include <utility>

#include "qova/any/text.h"
#include "qova/jsontext/json.h"

namespace qova::modelcall {

Result<std::unique_ptr<Response>> Reply(const any::Variant& value) {
  using any::Kind;
  switch (value.kind()) {
    case Kind::kText:
      return MakeResponse(std::string(value.text()), "string");
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return MakeResponse(any::DefaultText(value), "int");
    case Kind::kFloat64:
    case Kind::kFloat32:
      return MakeResponse(any::DefaultText(value), "float");
    // Bypasses MakeResponse, which takes a string and so could not pass absent bytes on as null.
    case Kind::kBytes: {
      auto r = std::make_unique<Response>();
      r->Bytes = value.bytes();
      r->Type = "bytes";
      return r;
    }
    default:
      break;
  }
  Result<std::string> text = jsontext::EncodeJSON(value);
  if (!text.ok()) return text.error();
  // The tag follows the input's kind, not the encoded text: an absent list encodes as "null" but
  // is still tagged "array".
  const Kind kind = value.kind();
  const char* type = kind == Kind::kList                                   ? "array"
                     : kind == Kind::kMapStrAny || kind == Kind::kPlainMap ? "map"
                                                                           : "interface";
  return MakeResponse(std::move(text).value(), type);
}

}  // namespace qova::modelcall
