// Internals of Bind (qova/modelcall/response.h): what its templates need, not part of the
// interface. Included by response.h; do not include it yourself.
#ifndef QOVA_MODELCALL_RESPONSE_DETAIL_H_
#define QOVA_MODELCALL_RESPONSE_DETAIL_H_

#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "qova/any/error.h"
#include "qova/any/variant.h"
#include "qova/maps/strany.h"
#include "qova/modelcall/model.h"

namespace qova::modelcall {

// response.h: stores a read value into *out; the container kinds below call it for their items.
template <class T>
Status BindVariant(const any::Variant& json, T* out);

namespace bind_internal {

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

// The destination kinds one by one; each takes a value that is not `null`.

// bool, std::string and any::List: the value of that kind, as it is.
inline Status BindExact(const any::Variant& json, bool* out) {
  if (json.kind() != any::Kind::kBool) return TypeError(json, "bool");
  *out = json.as_bool();
  return Status::Ok();
}
inline Status BindExact(const any::Variant& json, std::string* out) {
  if (json.kind() != any::Kind::kText) return TypeError(json, "string");
  *out = json.text();
  return Status::Ok();
}
inline Status BindExact(const any::Variant& json, any::List* out) {
  if (json.kind() != any::Kind::kList) return TypeError(json, "list");
  *out = json.list();
  return Status::Ok();
}

// An integer type: a number that is whole and within the type's range.
template <std::integral T>
Status BindInteger(const any::Variant& json, T* out) {
  if (json.kind() != any::Kind::kFloat64) return TypeError(json, IntegerName<T>());
  const double d = json.as_float64();
  // Both bounds are exact in a double: 0 or -2^(n-1), and 2^n or 2^(n-1) (exclusive).
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
  if (!(d >= lo && d < hi) || d != std::trunc(d)) return NumberError(d, IntegerName<T>());
  *out = static_cast<T>(d);
  return Status::Ok();
}

// A floating-point type: a number, within the range of a type narrower than double.
template <std::floating_point T>
Status BindFloat(const any::Variant& json, T* out) {
  if (json.kind() != any::Kind::kFloat64) {
    return TypeError(json, sizeof(T) == 4 ? "float32" : "float64");
  }
  const double d = json.as_float64();
  if constexpr (sizeof(T) < sizeof(double)) {
    if (d > std::numeric_limits<T>::max() || d < std::numeric_limits<T>::lowest()) {
      return NumberError(d, "float32");
    }
  }
  *out = static_cast<T>(d);
  return Status::Ok();
}

// A MapStrAny: an object's members Set into the map (made first when it is absent).
inline Status BindMap(const any::Variant& json, maps::MapStrAny* out) {
  if (json.kind() != any::Kind::kPlainMap) return TypeError(json, "MapStrAny");
  if (out->is_absent()) *out = maps::MakeMap();
  if (json.str_map() == nullptr) return Status::Ok();
  for (const auto& [key, value] : *json.str_map()) out->Set(key, value);
  return Status::Ok();
}

// std::optional: the value bound into the held one (or a new one), which is then held.
template <class T>
Status BindOptional(const any::Variant& json, std::optional<T>* out) {
  T item{};
  if (out->has_value()) item = **out;
  Status s = BindVariant(json, &item);
  *out = std::move(item);
  return s;
}

// A vector: an array's elements, each bound into a new element; stops at the first error,
// keeping the elements bound so far and the failed one.
template <class V>
Status BindVector(const any::Variant& json, V* out) {
  if (json.kind() != any::Kind::kList) return TypeError(json, "list");
  out->clear();
  if (json.list() == nullptr) return Status::Ok();
  for (const any::Variant& element : *json.list()) {
    typename V::value_type item{};
    Status s = BindVariant(element, &item);
    out->push_back(std::move(item));
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

// A map from std::string: an object's members, each bound into a new value; stops at the first
// error, as a vector does.
template <class M>
Status BindStringMap(const any::Variant& json, M* out) {
  if (json.kind() != any::Kind::kPlainMap) return TypeError(json, "map");
  if (json.str_map() == nullptr) return Status::Ok();
  for (const auto& [key, value] : *json.str_map()) {
    typename M::mapped_type item{};
    Status s = BindVariant(value, &item);
    (*out)[key] = std::move(item);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

}  // namespace bind_internal
}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_RESPONSE_DETAIL_H_
