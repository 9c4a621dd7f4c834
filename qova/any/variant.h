// Variant: the dynamic value in which arguments, results and map members travel.
//
// A Variant is exactly one of the kinds below; the kind is part of the value (the integer 5 and
// the sized signed 32-bit integer 5 are different values, and so are a MapStrAny and a plain map
// with the same members).
//
// Byte strings, lists and maps are shared handles (std::shared_ptr). A null handle is the
// *absent* state, distinct from a present, empty one. Copying a Variant copies the handle, not
// the content: every copy sees later changes to a list or map. A reference is a shared pointer
// to a Variant cell; a null one is the null reference. A moved-from Variant is null.
//
// Dropping a value never recurses into it, however deep it is nested (see ~Variant).
//
// Thread-safety: a Variant is a value; concurrent reads are safe. Writers of shared content
// (maps) must be alone, as the map's own contract says.
#ifndef QOVA_ANY_VARIANT_H_
#define QOVA_ANY_VARIANT_H_

#include <concepts>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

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
// Open addressing: members sit in one table, not one allocation each. Like any hash map, an
// insertion may move every member (rehash), and the walk order is unspecified and may differ
// from one process to the next.
using StrMapStorage = absl::flat_hash_map<std::string, Variant>;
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
  Variant() noexcept : u_(0) {}                                     // null
  Variant(std::nullptr_t) noexcept : u_(0) {}                       // NOLINT: null
  Variant(bool b) noexcept : kind_(Kind::kBool), u_(0) { b_ = b; }  // NOLINT
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Variant(T i) noexcept : kind_(Kind::kInt), i_(static_cast<std::int64_t>(i)) {}  // NOLINT
  Variant(double d) noexcept : kind_(Kind::kFloat64), d_(d) {}               // NOLINT
  Variant(float f) noexcept : kind_(Kind::kFloat32), u_(0) { f_ = f; }       // NOLINT
  Variant(const char* s) : kind_(Kind::kText), s_(s) {}                      // NOLINT
  Variant(std::string s) noexcept : kind_(Kind::kText), s_(std::move(s)) {}  // NOLINT
  Variant(std::string_view s) : kind_(Kind::kText), s_(s) {}                 // NOLINT

  Variant(const Variant& o) : kind_(o.kind_) { CopyFrom(o); }
  Variant(Variant&& o) noexcept : kind_(o.kind_) { MoveFrom(o); }
  Variant& operator=(const Variant& o) {
    if (this != &o) *this = Variant(o);
    return *this;
  }
  // The old value is released only after `o` has been taken, so `o` may live inside it.
  Variant& operator=(Variant&& o) noexcept {
    if (this != &o) {
      Variant old(std::move(*this));
      kind_ = o.kind_;
      MoveFrom(o);
    }
    return *this;
  }
  // Never recursive: when this is the last handle to a non-empty list, map or reference cell,
  // the nested values are released one after another from an explicit work stack, so the depth
  // of nesting costs heap, not call stack.
  ~Variant() {
    if (kind_ == Kind::kText) {
      s_.~basic_string();
    } else if (kind_ > Kind::kText) {
      Release();
    }
  }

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
  static Variant FromBytes(ByteString b) noexcept {
    Variant v;
    v.kind_ = Kind::kBytes;
    new (&v.bytes_) ByteString(std::move(b));
    return v;
  }
  static Variant Bytes(std::string data) {
    return FromBytes(std::make_shared<const std::string>(std::move(data)));
  }
  static Variant FromList(List l) noexcept {
    Variant v;
    v.kind_ = Kind::kList;
    new (&v.list_) List(std::move(l));
    return v;
  }
  static Variant NewList(ListStorage items = {}) {
    return FromList(std::make_shared<ListStorage>(std::move(items)));
  }
  static Variant FromMapStrAny(StrMap m) noexcept {
    return FromStrMap(Kind::kMapStrAny, std::move(m));
  }
  static Variant FromPlainMap(StrMap m) noexcept {
    return FromStrMap(Kind::kPlainMap, std::move(m));
  }
  static Variant NewPlainMap(StrMapStorage members = {}) {
    return FromPlainMap(std::make_shared<StrMapStorage>(std::move(members)));
  }
  static Variant FromKeyedMap(KeyedMap m) noexcept {
    Variant v;
    v.kind_ = Kind::kKeyedMap;
    new (&v.keyed_) KeyedMap(std::move(m));
    return v;
  }
  static Variant FromRef(Ref r) noexcept {
    Variant v;
    v.kind_ = Kind::kRef;
    new (&v.ref_) Ref(std::move(r));
    return v;
  }
  // A new reference cell holding `v`.
  static Variant NewRef(Variant v) { return FromRef(std::make_shared<Variant>(std::move(v))); }
  static Variant FromOther(OtherPtr o) noexcept {
    Variant v;
    v.kind_ = Kind::kOther;
    new (&v.other_) OtherPtr(std::move(o));
    return v;
  }

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::kNull; }
  // True for a handle kind (bytes, list, maps, reference) whose handle is null.
  bool is_absent() const noexcept;

  // Typed access. Each accessor requires the matching kind and throws qova::Error otherwise.
  bool as_bool() const {
    if (kind_ != Kind::kBool) WrongKind("bool");
    return b_;
  }
  std::int64_t as_int() const {  // kInt and the signed sized kinds
    if (kind_ < Kind::kInt || kind_ > Kind::kInt64) WrongKind("a signed integer");
    return i_;
  }
  std::uint64_t as_uint() const {  // the unsigned sized kinds
    if (kind_ < Kind::kUint8 || kind_ > Kind::kUint64) WrongKind("an unsigned integer");
    return u_;
  }
  double as_float64() const {
    if (kind_ != Kind::kFloat64) WrongKind("float64");
    return d_;
  }
  float as_float32() const {
    if (kind_ != Kind::kFloat32) WrongKind("float32");
    return f_;
  }
  const std::string& text() const {
    if (kind_ != Kind::kText) WrongKind("string");
    return s_;
  }
  std::string& mutable_text() {
    if (kind_ != Kind::kText) WrongKind("string");
    return s_;
  }
  const ByteString& bytes() const {
    if (kind_ != Kind::kBytes) WrongKind("bytes");
    return bytes_;
  }
  const List& list() const {
    if (kind_ != Kind::kList) WrongKind("list");
    return list_;
  }
  const StrMap& str_map() const {  // kMapStrAny and kPlainMap
    if (kind_ != Kind::kMapStrAny && kind_ != Kind::kPlainMap) WrongKind("a string-keyed map");
    return map_;
  }
  const KeyedMap& keyed_map() const {
    if (kind_ != Kind::kKeyedMap) WrongKind("keyed map");
    return keyed_;
  }
  const Ref& ref() const {
    if (kind_ != Kind::kRef) WrongKind("reference");
    return ref_;
  }
  const OtherPtr& other() const {
    if (kind_ != Kind::kOther) WrongKind("other");
    return other_;
  }

  // Deep structural equality: same kind and equal content (handles compare their contents,
  // two absent handles are equal; references compare what they refer to). Meant for tests and
  // small values: it does not guard against cycles.
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  static Variant Signed(Kind kind, std::int64_t i) noexcept {
    Variant v;
    v.kind_ = kind;
    v.i_ = i;
    return v;
  }
  static Variant Unsigned(Kind kind, std::uint64_t u) noexcept {
    Variant v;
    v.kind_ = kind;
    v.u_ = u;
    return v;
  }
  static Variant FromStrMap(Kind kind, StrMap m) noexcept {
    Variant v;
    v.kind_ = kind;
    new (&v.map_) StrMap(std::move(m));
    return v;
  }
  [[noreturn]] void WrongKind(const char* wanted) const;

  // Construct the member for kind_ (already set) from o's; MoveFrom leaves `o` null.
  void CopyFrom(const Variant& o);
  void MoveFrom(Variant& o) noexcept {
    switch (kind_) {
      case Kind::kText:
        new (&s_) std::string(std::move(o.s_));
        break;
      case Kind::kBytes:
        new (&bytes_) ByteString(std::move(o.bytes_));
        break;
      case Kind::kList:
        new (&list_) List(std::move(o.list_));
        break;
      case Kind::kMapStrAny:
      case Kind::kPlainMap:
        new (&map_) StrMap(std::move(o.map_));
        break;
      case Kind::kKeyedMap:
        new (&keyed_) KeyedMap(std::move(o.keyed_));
        break;
      case Kind::kRef:
        new (&ref_) Ref(std::move(o.ref_));
        break;
      case Kind::kOther:
        new (&other_) OtherPtr(std::move(o.other_));
        break;
      default:
        u_ = o.u_;
        return;  // scalars: the widest member carries every scalar's bits
    }
    o.DestroyMember();
    o.kind_ = Kind::kNull;
  }
  // Destroys the member of kind_ directly (for text and handle kinds), leaving kind_ alone.
  void DestroyMember() noexcept;
  // The destructor's work for text and handle kinds.
  void Release() noexcept;

  Kind kind_ = Kind::kNull;
  union {
    bool b_;
    std::int64_t i_;   // kInt and the signed sized kinds
    std::uint64_t u_;  // the unsigned sized kinds
    double d_;
    float f_;
    std::string s_;
    ByteString bytes_;
    List list_;
    StrMap map_;  // kMapStrAny and kPlainMap
    KeyedMap keyed_;
    Ref ref_;
    OtherPtr other_;
  };
};

}  // namespace qova::any

#endif  // QOVA_ANY_VARIANT_H_
