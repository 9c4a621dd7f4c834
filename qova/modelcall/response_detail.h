// Internals of Bind (qova/modelcall/response.h): what its templates need, not part of the
// interface. Included by response.h; do not include it yourself.
#ifndef QOVA_MODELCALL_RESPONSE_DETAIL_H_
#define QOVA_MODELCALL_RESPONSE_DETAIL_H_

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "qova/any/error.h"
#include "qova/any/variant.h"
#include "qova/modelcall/model.h"

namespace qova::modelcall::bind_internal {

// The JSON name of a read value's kind, for error messages ("string", "number", ...).
const char* JSONKindName(const any::Variant& v);
Error TypeError(const any::Variant& v, std::string_view type_name);
Error NumberError(double d, std::string_view type_name);
[[noreturn]] void ThrowNullResponse();
// Reads Bytes by the reading table (the shared first step of every Bind).
Result<any::Variant> Read(const Response& response);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr const char* IntegerName() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1:
        return "int8";
      case 2:
        return "int16";
      case 4:
        return "int32";
      default:
        return "int64";
    }
  } else {
    switch (sizeof(T)) {
      case 1:
        return "uint8";
      case 2:
        return "uint16";
      case 4:
        return "uint32";
      default:
        return "uint64";
    }
  }
}

template <class T>
concept HasQovaBind = requires(const any::Variant& v, T* out) {
  { QovaBind(v, out) } -> std::convertible_to<Status>;
};

// The member of `object` (a plain map) named `name`, exactly or else ignoring ASCII case; null
// when there is none.
const any::Variant* FindMember(const any::Variant& object, std::string_view name);
}  // namespace qova::modelcall::bind_internal

#endif  // QOVA_MODELCALL_RESPONSE_DETAIL_H_
