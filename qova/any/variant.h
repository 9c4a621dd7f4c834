// Variant: the dynamic value in which arguments, results and map members travel.
//
// A Variant is exactly one of the kinds below; the kind is part of the value (the integer 5 and
// the sized signed 32-bit integer 5 are different values, and so are a MapStrAny and a plain map
// with the same members).
//
// Byte strings, lists and maps are shared handles (std::shared_ptr). A null handle is the
// *absent* state, distinct from a present, empty one. Copying a Variant copies the handle, not
// the content: every copy sees later changes to a list or map. A reference is a shared pointer
// to a Variant cell; a null one is the null reference.
//
// Thread-safety: a Variant is a value; concurrent reads are safe. Writers of shared content
// (maps) must be alone, as the map's own contract says.
#ifndef QOVA_ANY_VARIANT_H_
#define QOVA_ANY_VARIANT_H_

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace qova::any {

class Variant;

// Values of the kind "other": records or functions that a host stores. They are carried
// unchanged and never looked into, except through this interface.
class Other {
 public:
  virtual ~Other() = default;
  // The name used in error messages ("json: unsupported type: <name>").
  virtual std::string TypeName() const = 0;
  // The record's own JSON text, or nullopt when it has none (a function, say).
  virtual std::optional<std::string> JSON() const { return std::nullopt; }
  // The default text; by default "{" + TypeName() + "}".
  virtual std::string Text() const { return "{" + TypeName() + "}"; }
};

using ByteString = std::shared_ptr<const std::string>;  // null = absent
using ListStorage = std::vector<Variant>;
using List = std::shared_ptr<ListStorage>;  // null = absent
using StrMapStorage = std::unordered_map<std::string, Variant>;
using StrMap = std::shared_ptr<StrMapStorage>;  // null = absent; MapStrAny and plain maps
// A keyed map: keys of non-text kinds. Keys are expected to be unique; storage keeps the order
// in which members were added (the map's walk order).
using KeyedMapStorage = std::vector<std::pair<Variant, Variant>>;
using KeyedMap = std::shared_ptr<KeyedMapStorage>;  // null = absent
using Ref = std::shared_ptr<Variant>;                // null = the null reference
using OtherPtr = std::shared_ptr<const Other>;

enum class Kind : std::uint8_t {
  kNull,
  kBool,
  kInt,  // the native integer: signed 64 bits
  kInt8,
  kInt16,
  kInt32,
  kInt64,  // sized signed 64-bit: not the same kind as kInt
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat64,
  kFloat32,
  kText,
  kBytes,
  kList,
  kMapStrAny,
  kPlainMap,
  kKeyedMap,
  kRef,
  kOther,
};

// A short name for the kind, used in error messages ("int8", "map", ...).
const char* KindName(Kind kind);
bool IsSizedInt(Kind kind);
bool IsSignedSizedInt(Kind kind);
bool IsUnsignedSizedInt(Kind kind);
int SizedIntBits(Kind kind);  // 8, 16, 32, 64; 0 for other kinds
bool IsMapKind(Kind kind);    // MapStrAny, plain map or keyed map

class Variant {
 public:
  Variant() noexcept = default;  // null
  Variant(std::nullptr_t) noexcept {}  // NOLINT: null
  Variant(bool b) noexcept : kind_(Kind::kBool), v_(b) {}  // NOLINT
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Variant(T i) noexcept : kind_(Kind::kInt), v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  Variant(double d) noexcept : kind_(Kind::kFloat64), v_(d) {}                    // NOLINT
  Variant(float f) noexcept : kind_(Kind::kFloat32), v_(f) {}                     // NOLINT
  Variant(const char* s) : kind_(Kind::kText), v_(std::string(s)) {}              // NOLINT
  Variant(std::string s) noexcept : kind_(Kind::kText), v_(std::move(s)) {}       // NOLINT
  Variant(std::string_view s) : kind_(Kind::kText), v_(std::string(s)) {}         // NOLINT

  // Sized integers: each width and signedness is a kind of its own.
  static Variant Int8(std::int8_t v) { return Signed(Kind::kInt8, v); }
  static Variant Int16(std::int16_t v) { return Signed(Kind::kInt16, v); }
  static Variant Int32(std::int32_t v) { return Signed(Kind::kInt32, v); }
  static Variant Int64(std::int64_t v) { return Signed(Kind::kInt64, v); }
  static Variant Uint8(std::uint8_t v) { return Unsigned(Kind::kUint8, v); }
  static Variant Uint16(std::uint16_t v) { return Unsigned(Kind::kUint16, v); }
  static Variant Uint32(std::uint32_t v) { return Unsigned(Kind::kUint32, v); }
  static Variant Uint64(std::uint64_t v) { return Unsigned(Kind::kUint64, v); }
  static Variant Float32(float f) { return Variant(f); }

  // Handle kinds; a null handle gives the absent state of that kind.
  static Variant FromBytes(ByteString b) { return Variant(Kind::kBytes, std::move(b)); }
  static Variant Bytes(std::string data) {
    return FromBytes(std::make_shared<const std::string>(std::move(data)));
  }
  static Variant FromList(List l) { return Variant(Kind::kList, std::move(l)); }
  static Variant NewList(ListStorage items = {}) {
    return FromList(std::make_shared<ListStorage>(std::move(items)));
  }
  static Variant FromMapStrAny(StrMap m) { return Variant(Kind::kMapStrAny, std::move(m)); }
  static Variant FromPlainMap(StrMap m) { return Variant(Kind::kPlainMap, std::move(m)); }
  static Variant NewPlainMap(StrMapStorage members = {}) {
    return FromPlainMap(std::make_shared<StrMapStorage>(std::move(members)));
  }
  static Variant FromKeyedMap(KeyedMap m) { return Variant(Kind::kKeyedMap, std::move(m)); }
  static Variant FromRef(Ref r) { return Variant(Kind::kRef, std::move(r)); }
  // A new reference cell holding `v`.
  static Variant NewRef(Variant v) { return FromRef(std::make_shared<Variant>(std::move(v))); }
  static Variant FromOther(OtherPtr o) { return Variant(Kind::kOther, std::move(o)); }

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::kNull; }
  // True for a handle kind (bytes, list, maps, reference) whose handle is null.
  bool is_absent() const noexcept;

  // Typed access. Each accessor requires the matching kind and throws qova::Error otherwise.
  bool as_bool() const;
  std::int64_t as_int() const;    // kInt and the signed sized kinds
  std::uint64_t as_uint() const;  // the unsigned sized kinds
  double as_float64() const;
  float as_float32() const;
  const std::string& text() const;
  std::string& mutable_text();
  const ByteString& bytes() const;
  const List& list() const;
  const StrMap& str_map() const;  // kMapStrAny and kPlainMap
  const KeyedMap& keyed_map() const;
  const Ref& ref() const;
  const OtherPtr& other() const;

  // Deep structural equality: same kind and equal content (handles compare their contents,
  // two absent handles are equal; references compare what they refer to). Meant for tests and
  // small values: it does not guard against cycles.
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, float,
                               std::string, ByteString, List, StrMap, KeyedMap, Ref, OtherPtr>;
  template <class T>
  Variant(Kind kind, T&& v) : kind_(kind), v_(std::forward<T>(v)) {}
  static Variant Signed(Kind kind, std::int64_t v) { return Variant(kind, v); }
  static Variant Unsigned(Kind kind, std::uint64_t v) { return Variant(kind, v); }
  [[noreturn]] void WrongKind(const char* wanted) const;

  Kind kind_ = Kind::kNull;
  Storage v_;
};

}  // namespace qova::any

#endif  // QOVA_ANY_VARIANT_H_
