/*
 * Decodes a Response into dynamic values. Interface, Map, Array and Bind share one JSON reading
 * step and then check the kind of what was read, while Value picks a reading from the tag and
 * calls on Map, Array or Interface for the JSON ones. The Must forms unwrap the plain forms'
 * results by throwing, and the pointer forms check for null and then forward to the reference
 * forms. Nothing is kept between calls, so each call reads the bytes afresh.
 */
#include "qova/modelcall/response.h"

#include <charconv>
#include <string>

#include "qova/any/any.h"
#include "qova/jsontext/json.h"

namespace qova::modelcall {
namespace {

// Absent Bytes read as empty text. The view borrows the Response's storage, so callers that keep
// the text copy it into a string.
std::string_view BytesText(const Response& response) {
  return response.Bytes != nullptr ? std::string_view(*response.Bytes) : std::string_view();
}

const Response& Deref(const Response* response) {
  if (response == nullptr) bind_internal::ThrowNullResponse();
  return *response;
}

// Throws the Error object itself, so a catcher sees the same code and message that the plain form
// would have returned.
template <class T>
T ValueOrThrow(Result<T> result) {
  if (!result.ok()) throw result.error();
  return std::move(result).value();
}

// Folds only A to Z, independent of locale: 'I' (73) becomes 73 - 65 + 97 = 105, 'i', so "ID"
// equals "id". Bytes outside that range must match exactly.
bool EqualsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

namespace bind_internal {

// Names kinds in JSON's terms for error messages; a kind without a case here falls back to its
// KindName.
const char* JSONKindName(const any::Variant& v) {
  switch (v.kind()) {
    case any::Kind::kNull:
      return "null";
    case any::Kind::kBool:
      return "bool";
    case any::Kind::kFloat64:
      return "number";
    case any::Kind::kText:
      return "string";
    case any::Kind::kList:
      return "array";
    case any::Kind::kPlainMap:
      return "object";
    default:
      return any::KindName(v.kind());
  }
}

Error TypeError(const any::Variant& v, std::string_view type_name) {
  return Error(std::string("json: cannot unmarshal ") + JSONKindName(v) + " into value of type " +
                   std::string(type_name),
               ErrorCode::kType);
}

Error NumberError(double d, std::string_view type_name) {
  // to_chars writes the shortest digits that read back as the same double, at most 24 characters,
  // so 300.0 appears as "300" and the buffer has room to spare.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d);
  const std::string text = ec == std::errc() ? std::string(buf, end) : std::string("?");
  return Error(
      "json: cannot unmarshal number " + text + " into value of type " + std::string(type_name),
      ErrorCode::kRange);
}

void ThrowNullResponse() {
  throw Error("response: null reference to a Response", ErrorCode::kNullReference);
}

Result<any::Variant> Read(const Response& response) {
  return jsontext::DecodeJSONValue(BytesText(response));
}

// The result points into the object's own map, so it is valid only while that map lives and the
// member stays in it. Null means no such member, which BindMember treats as success.
const any::Variant* FindMember(const any::Variant& object, std::string_view name) {
  if (object.kind() != any::Kind::kPlainMap && object.kind() != any::Kind::kMapStrAny) {
    return nullptr;
  }
  const any::StrMap& members = object.str_map();
  if (members == nullptr) return nullptr;
  // The exact lookup comes first so that, with both "ID" and "id" present, asking for "id" cannot
  // pick the other one. Only a miss pays for the linear scan.
  if (auto it = members->find(std::string(name)); it != members->end()) return &it->second;
  for (const auto& [key, value] : *members) {
    if (EqualsIgnoringASCIICase(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace bind_internal

Result<any::Variant> Interface(const Response& response) { return bind_internal::Read(response); }

Result<maps::MapStrAny> Map(const Response& response) {
  Result<any::Variant> read = bind_internal::Read(response);
  if (!read.ok()) return read.error();
  const any::Variant& v = read.value();
  // Tested before the kind check, which would otherwise report JSON null as a type error.
  if (v.is_null()) return maps::MapStrAny();
  if (v.kind() != any::Kind::kPlainMap) return bind_internal::TypeError(v, "MapStrAny");
  // The decoder already keeps the later of two members with the same name, so its storage is
  // exactly the map that setting the members in text order would give.
  return maps::MapStrAny(v.str_map());
}

Result<any::List> Array(const Response& response) {
  Result<any::Variant> read = bind_internal::Read(response);
  if (!read.ok()) return read.error();
  const any::Variant& v = read.value();
  if (v.is_null()) return any::List();
  if (v.kind() != any::Kind::kList) return bind_internal::TypeError(v, "list");
  return v.list();
}

Result<any::Variant> Value(const Response& response) {
  const std::string& type = response.Type;
  // The text goes to the number conversion directly, not through the JSON reader, so the rules for
  // what counts as a number are CInt's and CFloat64's.
  if (type == "int" || type == "integer") {
    return any::Variant(any::Any(any::Variant(std::string(BytesText(response)))).CInt());
  }
  if (type == "float" || type == "double") {
    return any::Variant(any::Any(any::Variant(std::string(BytesText(response)))).CFloat64());
  }
  if (type == "string") return any::Variant(std::string(BytesText(response)));
  if (type == "map") {
    Result<maps::MapStrAny> m = Map(response);
    // Carries an absent map beside the error, so the value part has the map kind even on failure;
    // the array branch does the same with an absent list.
    if (!m.ok()) return Result<any::Variant>(any::Variant::FromMapStrAny(nullptr), m.error());
    return m.value().ToVariant();
  }
  if (type == "array" || type == "slice") {
    Result<any::List> l = Array(response);
    if (!l.ok()) return Result<any::Variant>(any::Variant::FromList(nullptr), l.error());
    return any::Variant::FromList(l.value());
  }
  if (type == "interface") return Interface(response);
  // Reached by "bytes" and by any tag not matched above, so an unknown tag is not an error.
  return any::Variant::FromBytes(response.Bytes);
}

any::Variant MustInterface(const Response& response) { return ValueOrThrow(Interface(response)); }
maps::MapStrAny MustMap(const Response& response) { return ValueOrThrow(Map(response)); }
any::List MustArray(const Response& response) { return ValueOrThrow(Array(response)); }
any::Variant MustValue(const Response& response) { return ValueOrThrow(Value(response)); }

Result<any::Variant> Interface(const Response* response) { return Interface(Deref(response)); }
Result<maps::MapStrAny> Map(const Response* response) { return Map(Deref(response)); }
Result<any::List> Array(const Response* response) { return Array(Deref(response)); }
Result<any::Variant> Value(const Response* response) { return Value(Deref(response)); }

any::Variant MustInterface(const Response* response) { return MustInterface(Deref(response)); }
maps::MapStrAny MustMap(const Response* response) { return MustMap(Deref(response)); }
any::List MustArray(const Response* response) { return MustArray(Deref(response)); }
any::Variant MustValue(const Response* response) { return MustValue(Deref(response)); }

// Null passes because a record takes it as no change. BindVariant already stops at null, so this
// matters when a QovaBind is called directly.
Status ExpectObject(const any::Variant& json, std::string_view type_name) {
  if (json.is_null() || json.kind() == any::Kind::kPlainMap ||
      json.kind() == any::Kind::kMapStrAny) {
    return Status::Ok();
  }
  return bind_internal::TypeError(json, type_name);
}

Status Bind(const Response& response) {
  Result<any::Variant> read = bind_internal::Read(response);
  if (!read.ok()) return read.error();
  return Status::Ok();
}

// Needed for a literal nullptr: T* cannot be deduced from it, and the plain-value template
// excludes its type.
Status Bind(const Response& response, std::nullptr_t) { return Bind(response); }

Status Bind(const Response* response) { return Bind(Deref(response)); }

void MustBind(const Response& response) { Bind(response).ThrowIfError(); }

void MustBind(const Response* response) { MustBind(Deref(response)); }

}  // namespace qova::modelcall
