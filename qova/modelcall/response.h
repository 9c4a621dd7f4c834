// Decoding a model call's Response into dynamic values.
//
// Interface, Map, Array and Bind read Response::Bytes as exactly one JSON value (white space
// around it allowed) by the reading rules of jsontext::DecodeJSONValue: every number is a
// float, every object a plain map (only the top level of Map becomes a MapStrAny). Value lets
// Response::Type choose the reading:
//
//   "int", "integer"     Any(Bytes as text).CInt()      (throws when the text is not a number)
//   "float", "double"    Any(Bytes as text).CFloat64()  (throws likewise)
//   "string"             Bytes as text, unread (absent Bytes: "")
//   "map"                Map's result as a kMapStrAny value (absent on failure or `null`)
//   "array", "slice"     Array's result as a kList value (absent on failure or `null`)
//   "interface"          Interface's result
//   anything else        Bytes itself as a kBytes value, sharing its storage
//
// Tags are compared exactly. Each operation has a Must form that returns the value alone and
// throws the very Error its plain form returned, and a form on `const Response*` that throws
// qova::Error (kNullReference) for a null pointer. No operation changes the Response; any
// number of threads may decode one Response at once.
//
// Bind reads into a destination of the caller's, by pointer:
//   bool, integers and floating types   a JSON boolean / number (integers: a whole number
//                                       within the type's range)
//   std::string                         a JSON string
//   any::Variant                        the value read, whatever it is
//   any::List                           a JSON array, as a list of read values
//   std::optional<T>                    what T takes
//   std::vector<T>                      a JSON array; the vector is replaced element by element
//   std::map / std::unordered_map       a JSON object with text keys; members are added
//     <std::string, T>
//   maps::MapStrAny                     a JSON object; members are Set into the map (an absent
//                                       handle is first given a new map)
//   a record of the caller's            through QovaBind (below)
// A JSON `null` leaves a destination of any kind unchanged. A null pointer, no destination at
// all, or a plain value in place of a pointer still reads the text and gives its reading error,
// but stores nothing. An error may leave the destination partly filled.
//
// Records: declare, in the record's namespace,
//     qova::Status QovaBind(const qova::any::Variant& json, MyRecord* out);
// and fill the fields there, for instance with BindMember:
//     qova::Status QovaBind(const qova::any::Variant& json, Point* out) {
//       if (auto s = qova::modelcall::ExpectObject(json, "Point"); !s) return s;
//       if (auto s = qova::modelcall::BindMember(json, "x", &out->x); !s) return s;
//       return qova::modelcall::BindMember(json, "y", &out->y);
//     }
#ifndef QOVA_MODELCALL_RESPONSE_H_
#define QOVA_MODELCALL_RESPONSE_H_

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qova/any/error.h"
#include "qova/any/variant.h"
#include "qova/maps/strany.h"
#include "qova/modelcall/model.h"
#include "qova/modelcall/response_detail.h"

namespace qova::modelcall {

// The one JSON value in Bytes, read by the rules above; on error the value is whatever the
// reader built before it stopped, and callers rely on the error alone.
Result<any::Variant> Interface(const Response& response);
// A JSON object as a new, present MapStrAny (members Set in text order, so a repeated name keeps
// the later value); `null` gives an absent map and no error; anything else an absent map and an
// error.
Result<maps::MapStrAny> Map(const Response& response);
// A JSON array as a present list (`[]` gives an empty one); `null` gives an absent list and no
// error; anything else an absent list and an error.
Result<any::List> Array(const Response& response);
// The value that Type chooses (table above). For "int", "integer", "float" and "double" text that
// is not a number throws the number reader's error instead of returning it.
Result<any::Variant> Value(const Response& response);

// The Must forms: the plain form's value, or they throw the very Error it returned.
any::Variant MustInterface(const Response& response);
maps::MapStrAny MustMap(const Response& response);
any::List MustArray(const Response& response);
any::Variant MustValue(const Response& response);

// Through a pointer: the same as on the Response it points to; a null pointer throws
// (kNullReference) before anything is read.
Result<any::Variant> Interface(const Response* response);
Result<maps::MapStrAny> Map(const Response* response);
Result<any::List> Array(const Response* response);
Result<any::Variant> Value(const Response* response);

any::Variant MustInterface(const Response* response);
maps::MapStrAny MustMap(const Response* response);
any::List MustArray(const Response* response);
any::Variant MustValue(const Response* response);

// ---------------------------------------------------------------------------------------------
// Bind.

// Stores the read value `json` into *out by the destination kinds above. `null` changes
// nothing. This is what Bind does after reading; a record's QovaBind calls it for its fields.
template <class T>
Status BindVariant(const any::Variant& json, T* out) {
  if (json.is_null()) return Status::Ok();
  if constexpr (std::same_as<T, any::Variant>) {
    *out = json;
    return Status::Ok();
  } else if constexpr (std::same_as<T, bool> || std::same_as<T, std::string> ||
                       std::same_as<T, any::List>) {
    return bind_internal::BindExact(json, out);
  } else if constexpr (std::integral<T>) {
    return bind_internal::BindInteger(json, out);
  } else if constexpr (std::floating_point<T>) {
    return bind_internal::BindFloat(json, out);
  } else if constexpr (std::same_as<T, maps::MapStrAny>) {
    return bind_internal::BindMap(json, out);
  } else if constexpr (bind_internal::IsOptional<T>::value) {
    return bind_internal::BindOptional(json, out);
  } else if constexpr (bind_internal::IsVector<T>::value) {
    return bind_internal::BindVector(json, out);
  } else if constexpr (bind_internal::IsStringMap<T>::value) {
    return bind_internal::BindStringMap(json, out);
  } else {
    static_assert(bind_internal::HasQovaBind<T>,
                  "no way to bind this type: declare QovaBind(const any::Variant&, T*)");
    return QovaBind(json, out);
  }
}

// For records: fails unless `json` is an object (or null, which a record takes as no change).
Status ExpectObject(const any::Variant& json, std::string_view type_name);

// For records: binds the member `name` of the object `json` into *field. The member whose name
// equals `name` is taken; failing that, one that equals it ignoring ASCII case. A missing
// member leaves the field unchanged.
template <class T>
Status BindMember(const any::Variant& json, std::string_view name, T* field);

// Reads the text and drops the value: the reading error alone.
Status Bind(const Response& response);
Status Bind(const Response& response, std::nullptr_t);

// Reads the text and stores it into *destination by the table above. Pass the destination's
// address, a MapStrAny handle's too:
//     maps::MapStrAny m = maps::MakeMap();
//     Bind(response, &m);  // fills m
//     Bind(response, m);   // compiles, reads, fills nothing: a plain value (the overload below)
template <class T>
Status Bind(const Response& response, T* destination) {
  Result<any::Variant> read = bind_internal::Read(response);
  if (!read.ok()) return read.error();
  if (destination == nullptr) return Status::Ok();
  return BindVariant(read.value(), destination);
}

// A plain value in place of a pointer (a MapStrAny handle included): the text is read and its
// reading error given, but nothing is stored, not even into the map a MapStrAny handle shares.
// To fill a value, pass its address: `Bind(response, &m)`, not `Bind(response, m)`.
template <class T>
requires(!std::is_pointer_v<T> && !std::is_null_pointer_v<T>) Status
    Bind(const Response& response, const T& /*plain_value*/) {
  return Bind(response);
}

template <class T>
void MustBind(const Response& response, T&& destination) {
  Bind(response, std::forward<T>(destination)).ThrowIfError();
}
// No destination: reads the text and throws its reading error, if any.
void MustBind(const Response& response);

template <class T>
Status Bind(const Response* response, T&& destination) {
  if (response == nullptr) bind_internal::ThrowNullResponse();
  return Bind(*response, std::forward<T>(destination));
}
Status Bind(const Response* response);

template <class T>
void MustBind(const Response* response, T&& destination) {
  if (response == nullptr) bind_internal::ThrowNullResponse();
  MustBind(*response, std::forward<T>(destination));
}
void MustBind(const Response* response);

// ---------------------------------------------------------------------------------------------

template <class T>
Status BindMember(const any::Variant& json, std::string_view name, T* field) {
  const any::Variant* member = bind_internal::FindMember(json, name);
  if (member == nullptr) return Status::Ok();
  return BindVariant(*member, field);
}

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_RESPONSE_H_
