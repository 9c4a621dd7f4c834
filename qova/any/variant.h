// Variant: the dynamic value in which arguments, results and map members travel.
//
// A Variant is exactly one of the kinds below; the kind is part of the value (the integer 5 and
// the sized signed 32-bit integer 5 are different values, and so are a MapStrAny and a plain map
// with the same members).
//
// Byte strings, lists and maps are shared handles (any::Handle, handle.h: one block holds the
// count and the content, and a list or map made at its size holds its elements in that block
// too). A null handle is the *absent* state, distinct from a present, empty one. Copying a
// Variant copies the handle, not the content: every copy sees later changes to a list or map.
// A reference is a handle to a Variant cell; a null one is the null reference. A moved-from
// Variant is null. MakeList, MakeStrMap, MakeBytes, MakeKeyedMap and MakeRef make new ones.
//
// Dropping a value recurses into it only a few levels, however deep it is nested (see ~Variant).
//
// Decoded documents (DecodeJSONList, DecodeJSONValue) are carved from an arena (arena.h): their
// lists, maps and long texts sit in a few large chunks that are given back together when the
// last of them goes. Keeping one small member of a large document therefore keeps the memory of
// the whole document (a record kept from a 4 MiB document of records holds about 14 MB, the
// document's decoded size) until the member goes. DeepCopy (below) is the way out: a copy that
// shares nothing, made on the heap, costing about what building the member afresh costs (about
// 3 µs for a record of six members), after which the document's memory goes with it.
// A document of which nothing but its root was copied, and whose content nobody reached for
// change (through a handle's ->, * or get(); read() only reads), goes whole with its root,
// without a walk over its values; anything else makes it go value by value, as before.
//
// Thread-safety: a Variant is a value; concurrent reads are safe. Writers of shared content
// (maps) must be alone, as the map's own contract says.
#ifndef QOVA_ANY_VARIANT_H_
#define QOVA_ANY_VARIANT_H_

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qova/any/handle.h"

namespace qova::any {

class Arena;
class Variant;
class StrMapStorage;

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

using ByteString = Handle<const std::string>;  // null = absent
// The elements of a list: a vector-like array (push_back, iteration, size(), ...).
using ListStorage = InlineArray<Variant>;
using List = Handle<ListStorage>;  // null = absent
// The members of a string-keyed map: see StrMapStorage below.
using StrMap = Handle<StrMapStorage>;  // null = absent; MapStrAny and plain maps
// A keyed map: keys of non-text kinds. Keys are expected to be unique; storage keeps the order
// in which members were added (the map's walk order).
using KeyedMapStorage = std::vector<std::pair<Variant, Variant>>;
using KeyedMap = Handle<KeyedMapStorage>;  // null = absent
using Ref = Handle<Variant>;               // null = the null reference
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

// Character types other than the 8-bit integers (std::int8_t and std::uint8_t are signed and
// unsigned char): text or number, they do not say.
template <typename T>
inline constexpr bool IsCharType =
    std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

class Variant {
 public:
  // Scalars are written whole, in one store (internal::StoreWords).
  Variant() noexcept { Store(0, Kind::kNull); }                // null
  Variant(std::nullptr_t) noexcept { Store(0, Kind::kNull); }  // NOLINT: null
  Variant(bool b) noexcept { Store(b ? 1 : 0, Kind::kBool); }  // NOLINT
  // The native integer, from a signed integer type at least as wide as int (int, long, long
  // long and the std::int32_t and std::int64_t they stand for).
  template <std::signed_integral T>
  requires(sizeof(T) >= sizeof(int) && !std::same_as<T, bool> && !IsCharType<T>) Variant(T i)
  noexcept : i_(static_cast<std::int64_t>(i)), kind_(Kind::kInt) {}  // NOLINT
  // A character, a narrower signed integer or an unsigned one does not say which kind it is
  // meant to be, so it does not compile (deleted, so that std::is_constructible says no too):
  // use the sized factories (Int8, Uint32, ...) for a sized integer, Variant(std::int64_t{x})
  // for the native one, Variant(std::string(1, c)) for text.
  template <std::integral T>
  requires(!std::same_as<T, bool> &&
           (sizeof(T) < sizeof(int) || std::unsigned_integral<T> || IsCharType<T>)) Variant(T)
  = delete;
  Variant(double d) noexcept {  // NOLINT
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    Store(bits, Kind::kFloat64);
  }
  Variant(float f) noexcept : u_(0), kind_(Kind::kFloat32) { f_ = f; }  // NOLINT
  // Text: the bytes are copied (a text of up to kInlineText bytes into the value itself).
  Variant(const char* s) : Variant(std::string_view(s)) {}         // NOLINT
  Variant(const std::string& s) : Variant(std::string_view(s)) {}  // NOLINT
  Variant(std::string_view s) { SetText(s, nullptr); }             // NOLINT
  // Text whose characters, when they do not fit in the value, are carved from `arena` (or the
  // heap when null).
  Variant(std::string_view s, Arena* arena) { SetText(s, arena); }
  static Variant FromText(std::string_view s, Arena* arena) { return Variant(s, arena); }

  Variant(const Variant& o) { CopyFrom(o); }
  // Every kind is moved by its bytes: a handle is a pointer and a short text is in place.
  Variant(Variant&& o) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Variant));
    o.kind_ = Kind::kNull;
  }
  Variant& operator=(const Variant& o) {
    if (this != &o) *this = Variant(o);
    return *this;
  }
  // The old value is released only after `o` has been taken, so `o` may live inside it.
  Variant& operator=(Variant&& o) noexcept {
    if (this != &o) {
      Variant old(std::move(*this));
      std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Variant));
      o.kind_ = Kind::kNull;
    }
    return *this;
  }
  // Bounded recursion: when this is the last handle to a non-empty list, map or reference cell,
  // the first few levels of nested values are released in place and deeper ones one after
  // another from an explicit work stack, so the depth of nesting costs heap, not call stack.
  ~Variant() {
    if (kind_ == Kind::kText) {
      if (text_size_ == kLongText) long_text_.~TextHandle();
    } else if (kind_ > Kind::kText) {
      Release();
    }
  }

  // The longest text held in the value itself.
  static constexpr std::size_t kInlineText = 14;

  // Sized integers: each width and signedness is a kind of its own. Each factory takes any
  // integer type and checks the value: one outside the kind's range (Int8(300), Uint64(-1))
  // throws qova::Error with ErrorCode::kRange instead of wrapping.
  template <typename T>
  static Variant Int8(T v) {
    return Signed(Kind::kInt8, InRange<std::int8_t>(v, "int8"));
  }
  template <typename T>
  static Variant Int16(T v) {
    return Signed(Kind::kInt16, InRange<std::int16_t>(v, "int16"));
  }
  template <typename T>
  static Variant Int32(T v) {
    return Signed(Kind::kInt32, InRange<std::int32_t>(v, "int32"));
  }
  template <typename T>
  static Variant Int64(T v) {
    return Signed(Kind::kInt64, InRange<std::int64_t>(v, "int64"));
  }
  template <typename T>
  static Variant Uint8(T v) {
    return Unsigned(Kind::kUint8, InRange<std::uint8_t>(v, "uint8"));
  }
  template <typename T>
  static Variant Uint16(T v) {
    return Unsigned(Kind::kUint16, InRange<std::uint16_t>(v, "uint16"));
  }
  template <typename T>
  static Variant Uint32(T v) {
    return Unsigned(Kind::kUint32, InRange<std::uint32_t>(v, "uint32"));
  }
  template <typename T>
  static Variant Uint64(T v) {
    return Unsigned(Kind::kUint64, InRange<std::uint64_t>(v, "uint64"));
  }
  // Floats. Float32 rounds to the nearest 32-bit float; a finite value beyond its range throws
  // qova::Error with ErrorCode::kRange instead of becoming an infinity.
  static Variant Float64(double d) noexcept { return Variant(d); }
  static Variant Float32(double d);

  // Handle kinds; a null handle gives the absent state of that kind.
  static Variant FromBytes(ByteString b) noexcept { return FromHandle(Kind::kBytes, b); }
  static Variant Bytes(std::string data) { return FromBytes(ByteString::Make(std::move(data))); }
  static Variant FromList(List l) noexcept { return FromHandle(Kind::kList, l); }
  static Variant NewList(ListStorage items = {}) { return FromList(List::Make(std::move(items))); }
  static Variant FromMapStrAny(StrMap m) noexcept {
    return FromStrMap(Kind::kMapStrAny, std::move(m));
  }
  static Variant FromPlainMap(StrMap m) noexcept {
    return FromStrMap(Kind::kPlainMap, std::move(m));
  }
  static Variant NewPlainMap(StrMapStorage members);
  static Variant NewPlainMap();
  static Variant NewMapStrAny(StrMapStorage members);
  static Variant NewMapStrAny();
  static Variant FromKeyedMap(KeyedMap m) noexcept { return FromHandle(Kind::kKeyedMap, m); }
  static Variant FromRef(Ref r) noexcept { return FromHandle(Kind::kRef, r); }
  // A new reference cell holding `v`.
  static Variant NewRef(Variant v) { return FromRef(Ref::Make(std::move(v))); }
  static Variant FromOther(OtherPtr o) noexcept {
    Variant v;
    new (&v.other_) Handle<OtherPtr>(Handle<OtherPtr>::Make(std::move(o)));
    v.kind_ = Kind::kOther;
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
  // The bytes of a text; valid while this value (or a copy of it) holds them.
  std::string_view text() const {
    if (kind_ != Kind::kText) WrongKind("string");
    if (text_size_ != kLongText) return {reinterpret_cast<const char*>(this), text_size_};
    return {internal::TextChars(long_text_), long_text_->size};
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
    return *other_;
  }

  // For decoders: makes this list or map the root of the document its arena holds, so that the
  // document goes whole with it while nothing else of it has been shared or changed (arena.h).
  void MarkArenaRoot() const noexcept {
    if (kind_ == Kind::kList) list_.MarkArenaRoot();
    if (kind_ == Kind::kMapStrAny || kind_ == Kind::kPlainMap) map_.MarkArenaRoot();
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
  static Variant FromStrMap(Kind kind, StrMap m) noexcept { return FromHandle(kind, m); }
  // The value of `kind` that takes over h's block, written in one store (as scalars are).
  template <class H>
  static Variant FromHandle(Kind kind, H& h) noexcept {
    static_assert(sizeof(H) == sizeof(std::uint64_t));
    std::uint64_t bits;
    std::memcpy(&bits, static_cast<const void*>(&h), sizeof bits);
    new (&h) H();  // h gives its block up to the value without dropping it
    Variant v;
    v.Store(bits, kind);
    return v;
  }
  [[noreturn]] void WrongKind(const char* wanted) const;
  [[noreturn]] static void OutOfRange(std::string value, const char* kind);

  // `v` as a To, or an error when it does not fit. Only integer types come in: a float, a bool
  // or a character given to a sized factory does not compile.
  template <typename To, typename T>
  static To InRange(T v, const char* kind) {
    static_assert(std::integral<T> && !std::same_as<T, bool> && !IsCharType<T>,
                  "qova::any::Variant: a sized integer factory takes an integer, not a float, a "
                  "bool or a character; convert it yourself");
    if (!std::in_range<To>(v)) OutOfRange(std::to_string(v), kind);
    return static_cast<To>(v);
  }

  using TextHandle = internal::TextHandle;
  static constexpr std::uint8_t kLongText = 0xFF;  // text_size_ of a long text

  // Makes this (a scalar, or raw storage) the scalar of `kind` whose first eight bytes are
  // `payload`, in one store.
  void Store(std::uint64_t payload, Kind kind) noexcept {
    internal::StoreWords(this, payload, std::uint64_t{static_cast<std::uint8_t>(kind)} << 56);
  }
  // Makes this (a scalar, or raw storage) the text `s`.
  void SetText(std::string_view s, Arena* arena) {
    if (s.size() <= kInlineText) {
      std::uint64_t lo, hi;
      internal::SmallWords(s.data(), s.size(), &lo, &hi);
      // text_size_ and kind_ are the last two bytes.
      internal::StoreWords(this, lo,
                           hi | (std::uint64_t{s.size()} << 48) |
                               (std::uint64_t{static_cast<std::uint8_t>(Kind::kText)} << 56));
      return;
    }
    kind_ = Kind::kNull;  // until the text is there
    new (&long_text_) TextHandle(internal::MakeTextBlock(s.data(), s.size(), arena));
    text_size_ = kLongText;
    kind_ = Kind::kText;
  }
  // Makes this (null) a copy of `o`.
  void CopyFrom(const Variant& o);
  // Destroys the member of kind_ directly (for text and handle kinds), leaving kind_ alone.
  void DestroyMember() noexcept;
  // The destructor's work for text and handle kinds.
  void Release() noexcept;

  // Sixteen bytes, laid out for the walks over values: the payload in the first eight (a
  // scalar, or the pointer of a handle), the kind in the last byte. A text of up to
  // kInlineText bytes fills the bytes before text_size_ itself.
  union {
    bool b_;
    std::int64_t i_;   // kInt and the signed sized kinds
    std::uint64_t u_;  // the unsigned sized kinds
    double d_;
    float f_;
    TextHandle long_text_;
    ByteString bytes_;
    List list_;
    StrMap map_;  // kMapStrAny and kPlainMap
    KeyedMap keyed_;
    Ref ref_;
    Handle<OtherPtr> other_;
  };
  [[maybe_unused]] char text_tail_[kInlineText - 8];  // the rest of a short text
  std::uint8_t text_size_ = 0;                        // a short text's size, or kLongText
  Kind kind_ = Kind::kNull;
};

static_assert(sizeof(Variant) == 16);
static_assert(std::endian::native == std::endian::little,
              "Variant::Store writes little-endian words");

// The members of a string-keyed map (MapStrAny and plain maps), in one flat array.
//
// The members are normally kept in the unsigned byte order of their keys: a lookup is a binary
// search and a walk visits the keys in order, so writing a map out needs no sorting. A map
// built in bulk (FromMembers) is sorted once. A map of more than kSortedLimit members that is
// changed in its middle (a new key that sorts before the last one, or the removal of a member
// other than the last) gives up the order rather than move every later member on each change:
// from then on new members are appended and a hash index finds them, so every operation stays
// cheap however the map is filled. sorted() tells the two states apart; a walk visits the
// members in key order exactly when it is true. clear() makes a map sorted again.
//
// Keys are unique. Any change of membership (insertion, erasure, clear) may move members and
// invalidates references, pointers and iterators into the map; assigning to a member's value
// does not. A member's key must not be changed through an iterator.
class StrMapStorage {
 public:
  using key_type = Key;
  using mapped_type = Variant;
  using value_type = std::pair<Key, Variant>;
  using iterator = value_type*;
  using const_iterator = const value_type*;
  using size_type = std::size_t;

  // The largest map that a change in its middle keeps sorted (each such change moves up to
  // this many members).
  static constexpr size_type kSortedLimit = 128;

  StrMapStorage() noexcept;
  // Of members with equal keys the first stays, as with insert().
  StrMapStorage(std::initializer_list<value_type> members);
  StrMapStorage(const StrMapStorage& o);
  StrMapStorage(StrMapStorage&& o) noexcept;
  StrMapStorage& operator=(const StrMapStorage& o);
  StrMapStorage& operator=(StrMapStorage&& o) noexcept;
  ~StrMapStorage();

  // Bulk building, sorted once. Of members with equal keys the last one given stays.
  static StrMapStorage FromMembers(std::vector<value_type> members);
  // The same for `n` members given by position: key(i) is the i-th key (a std::string_view,
  // read while sorting), take(i) gives its value and is called once for each member that
  // stays, in key order. The members are made in place, each once, in one allocation.
  template <typename KeyFn, typename TakeFn>
  static StrMapStorage Build(std::size_t n, KeyFn key, TakeFn take);
  // The same, as a new map whose members are in its own block, carved from `arena` (or the
  // heap when null).
  template <typename KeyFn, typename TakeFn>
  static StrMap BuildShared(Arena* arena, std::size_t n, KeyFn key, TakeFn take);
  // The same with every value null, for a reader that builds the values in place afterwards:
  // sets slot_of[i] to the position in the map of the member under the i-th key, or to
  // kDropped when a later equal key replaces it.
  static constexpr std::uint32_t kDropped = UINT32_MAX;
  template <typename KeyFn>
  static StrMap BuildSharedSlots(Arena* arena, std::size_t n, KeyFn key, std::uint32_t* slot_of);

  // The keys of the map built last at one place of a reader's walk (an object's depth, say), in
  // map order, and where each stood among the keys given. Maps built one after another with the
  // same keys in the same order (the records of a list, the objects nested in them) are then
  // made from it: their keys copied, without sorting or looking their order up. Only maps of up
  // to kMaxKeys distinct keys of up to Key::kInline bytes each are kept. A reader owns its
  // shapes and gives one to each building that it makes at that place.
  class Shape {
   public:
    static constexpr std::size_t kMaxKeys = 24;

    // The number of keys kept (0: none).
    std::size_t size() const noexcept { return n_; }
    // The key kept at position m among those given. Its bytes are the first of 16 that may be
    // read (a kept key is held in place).
    std::string_view key(std::size_t m) const noexcept { return {given_[m].bytes, given_[m].size}; }

   private:
    friend class StrMapStorage;
    // Whether keys[0..n) are the keys kept, in the same order.
    bool Matches(const std::string_view* keys, std::size_t n) const noexcept;
    // Keeps keys[0..n), which `ordered` puts in map order (`kept` of them), or forgets what
    // was kept when they do not qualify.
    void Learn(const std::string_view* keys, std::size_t n, const std::uint32_t* ordered,
               std::size_t kept);

    std::uint32_t n_ = 0;              // 0: nothing kept
    std::uint32_t slot_of_[kMaxKeys];  // position among the keys given -> position in the map
    std::uint32_t order_[kMaxKeys];    // position in the map -> position among the keys given
    Key keys_[kMaxKeys];               // in map order
    struct Given {
      char bytes[16];  // the key's bytes first
      std::uint8_t size;
    };
    Given given_[kMaxKeys];  // the keys again, in the order given, for key()
  };
  // BuildShared for `shape`.size() members whose keys, given in order, are known to be the
  // keys of `shape`: take(i) gives the value under the i-th.
  template <typename TakeFn>
  static StrMap BuildSharedAs(Arena* arena, const Shape& shape, TakeFn take);
  // BuildShared and BuildSharedSlots, made from `shape` when the keys are its keys, and teaching
  // it theirs otherwise.
  template <typename KeyFn, typename TakeFn>
  static StrMap BuildShared(Arena* arena, std::size_t n, KeyFn key, TakeFn take, Shape* shape);
  template <typename KeyFn>
  static StrMap BuildSharedSlots(Arena* arena, std::size_t n, KeyFn key, std::uint32_t* slot_of,
                                 Shape* shape);

  size_type size() const noexcept { return members_.size(); }
  bool empty() const noexcept { return members_.empty(); }
  bool sorted() const noexcept { return index_ == nullptr; }
  iterator begin() noexcept { return members_.data(); }
  iterator end() noexcept { return members_.data() + members_.size(); }
  const_iterator begin() const noexcept { return members_.data(); }
  const_iterator end() const noexcept { return members_.data() + members_.size(); }

  iterator find(std::string_view key) noexcept { return begin() + Find(key); }
  const_iterator find(std::string_view key) const noexcept { return begin() + Find(key); }
  bool contains(std::string_view key) const noexcept { return Find(key) != size(); }
  size_type count(std::string_view key) const noexcept { return contains(key) ? 1 : 0; }
  // Throws std::out_of_range when `key` is missing.
  Variant& at(std::string_view key);
  const Variant& at(std::string_view key) const;
  Variant& operator[](std::string_view key);

  // Adds a member made from `args` unless `key` is present; the member under `key` and whether
  // it was added.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args);
  template <typename V>
  std::pair<iterator, bool> emplace(std::string_view key, V&& value) {
    return try_emplace(key, std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(value_type member);
  std::pair<iterator, bool> insert_or_assign(std::string_view key, Variant value);
  size_type erase(std::string_view key);
  // Removes the member at `pos`; gives the position of the next member to visit when erasing
  // while walking (the same position: a later member has taken its place).
  iterator erase(const_iterator pos);
  void clear() noexcept;
  void reserve(size_type n) { members_.reserve(n); }

  // Same members with equal values, whatever the order.
  friend bool operator==(const StrMapStorage& a, const StrMapStorage& b);

 private:
  struct Index;

  // The position of `key`, or size() when it is missing.
  size_type Find(std::string_view key) const noexcept;
  // Where `key` is or would go in a sorted map.
  size_type LowerBound(std::string_view key) const noexcept;
  // Makes room for a new member under `key`, which is missing, and gives its position; `pos`
  // is LowerBound(key) in a sorted map.
  value_type* Place(std::string_view key, size_type pos, Variant value);
  void EraseAt(size_type i);
  void BuildIndex();
  // The positions of keys[0..n) in key order, the last of equal keys only, and their number in
  // *kept: in `order` (room for n), or in a place of this thread's own that stays valid until
  // the next call on the thread.
  static const std::uint32_t* BuildOrder(const std::string_view* keys, std::size_t n,
                                         std::uint32_t* order, std::size_t* kept);

  // Empty, with room for `capacity` members at `room` (see InlineArray).
  StrMapStorage(InlineRoom, void* room, size_type capacity) noexcept;
  // BuildInto's `take` for members whose values stay null.
  struct NullValues {};
  // BuildInto's `make` for the shared forms: a block from `arena` holding the storage and room
  // for `kept` members, handed to *h.
  static StrMapStorage* MakeSharedInto(Arena* arena, std::size_t kept, StrMap* h);
  // Build's work: makes the storage with make(kept), which gives a StrMapStorage* with room
  // for `kept` members, and fills it; sets slot_of, when not null, as BuildSharedSlots does.
  // `take` must not build maps itself (the order it follows may be the thread's own).
  template <typename KeyFn, typename TakeFn, typename MakeFn>
  static void BuildInto(Arena* arena, std::size_t n, KeyFn key, TakeFn take, MakeFn make,
                        std::uint32_t* slot_of = nullptr, Shape* shape = nullptr);

  InlineArray<value_type> members_;
  std::unique_ptr<Index> index_;  // null while the members are sorted
};

template <typename... Args>
std::pair<StrMapStorage::iterator, bool> StrMapStorage::try_emplace(std::string_view key,
                                                                    Args&&... args) {
  size_type pos;
  if (index_ == nullptr) {
    pos = LowerBound(key);
    if (pos != size() && members_[pos].first == key) return {begin() + pos, false};
  } else {
    pos = Find(key);
    if (pos != size()) return {begin() + pos, false};
  }
  return {Place(key, pos, Variant(std::forward<Args>(args)...)), true};
}

template <typename KeyFn, typename TakeFn, typename MakeFn>
void StrMapStorage::BuildInto(Arena* arena, std::size_t n, KeyFn key, TakeFn take, MakeFn make,
                              std::uint32_t* slot_of, Shape* shape) {
  constexpr std::size_t kStack = 32;  // most maps: the scratch space stays on the stack
  // Left unset (clearing it cost more than the rest of building a small map).
  alignas(std::string_view) unsigned char stack_keys[kStack * sizeof(std::string_view)];
  std::uint32_t stack_order[kStack];
  std::vector<std::string_view> heap_keys;
  std::vector<std::uint32_t> heap_order;
  std::string_view* keys = reinterpret_cast<std::string_view*>(stack_keys);
  std::uint32_t* order = stack_order;
  if (n > kStack) {
    heap_keys.resize(n);
    heap_order.resize(n);
    keys = heap_keys.data();
    order = heap_order.data();
  }
  for (std::size_t i = 0; i < n; ++i) new (&keys[i]) std::string_view(key(i));
  if (shape != nullptr && shape->Matches(keys, n)) {
    if (slot_of != nullptr) std::memcpy(slot_of, shape->slot_of_, n * sizeof *slot_of);
    StrMapStorage* m = make(n);
    m->members_.AppendInRoom(n, [&](value_type* place, std::size_t j) {
      if constexpr (std::is_same_v<TakeFn, NullValues>) {
        new (place) value_type(std::piecewise_construct, std::forward_as_tuple(shape->keys_[j]),
                               std::forward_as_tuple());
      } else {
        new (place) value_type(std::piecewise_construct, std::forward_as_tuple(shape->keys_[j]),
                               std::forward_as_tuple(take(shape->order_[j])));
      }
    });
    return;
  }
  std::size_t kept;
  const std::uint32_t* const ordered = BuildOrder(keys, n, order, &kept);
  if (shape != nullptr) shape->Learn(keys, n, ordered, kept);
  if (slot_of != nullptr) {
    if (kept != n) std::fill(slot_of, slot_of + n, kDropped);
    for (std::size_t j = 0; j < kept; ++j) slot_of[ordered[j]] = static_cast<std::uint32_t>(j);
  }
  StrMapStorage* m = make(kept);
  for (std::size_t j = 0; j < kept; ++j) {
    const std::uint32_t i = ordered[j];
    if constexpr (std::is_same_v<TakeFn, NullValues>) {
      // Made in place: a null made elsewhere and moved in would be written in pieces and read
      // back whole at once, which waits for the pieces.
      m->members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(keys[i], arena),
                               std::forward_as_tuple());
    } else {
      m->members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(keys[i], arena),
                               std::forward_as_tuple(take(i)));
    }
  }
}

template <typename KeyFn, typename TakeFn>
StrMapStorage StrMapStorage::Build(std::size_t n, KeyFn key, TakeFn take) {
  StrMapStorage m;
  BuildInto(nullptr, n, key, take, [&](std::size_t kept) {
    m.members_.reserve(kept);
    return &m;
  });
  return m;
}

inline StrMapStorage* StrMapStorage::MakeSharedInto(Arena* arena, std::size_t kept, StrMap* h) {
  StrMapStorage* m = nullptr;
  *h = StrMap::MakeWithRoom(arena, StrMap::RoomFor<value_type>(kept), [&](void* place, void* room) {
    m = new (place) StrMapStorage(InlineRoom{}, room, kept);
  });
  return m;
}

template <typename KeyFn, typename TakeFn>
StrMap StrMapStorage::BuildShared(Arena* arena, std::size_t n, KeyFn key, TakeFn take) {
  StrMap h;
  BuildInto(arena, n, key, take, [&](std::size_t kept) { return MakeSharedInto(arena, kept, &h); });
  return h;
}

template <typename KeyFn>
StrMap StrMapStorage::BuildSharedSlots(Arena* arena, std::size_t n, KeyFn key,
                                       std::uint32_t* slot_of) {
  StrMap h;
  BuildInto(
      arena, n, key, NullValues{},
      [&](std::size_t kept) { return MakeSharedInto(arena, kept, &h); }, slot_of);
  return h;
}

template <typename TakeFn>
StrMap StrMapStorage::BuildSharedAs(Arena* arena, const Shape& shape, TakeFn take) {
  StrMap h;
  const std::size_t n = shape.n_;
  StrMapStorage* m = MakeSharedInto(arena, n, &h);
  m->members_.AppendInRoom(n, [&](value_type* place, std::size_t j) {
    new (place) value_type(std::piecewise_construct, std::forward_as_tuple(shape.keys_[j]),
                           std::forward_as_tuple(take(shape.order_[j])));
  });
  return h;
}

template <typename KeyFn, typename TakeFn>
StrMap StrMapStorage::BuildShared(Arena* arena, std::size_t n, KeyFn key, TakeFn take,
                                  Shape* shape) {
  StrMap h;
  BuildInto(
      arena, n, key, take, [&](std::size_t kept) { return MakeSharedInto(arena, kept, &h); },
      nullptr, shape);
  return h;
}

template <typename KeyFn>
StrMap StrMapStorage::BuildSharedSlots(Arena* arena, std::size_t n, KeyFn key,
                                       std::uint32_t* slot_of, Shape* shape) {
  StrMap h;
  BuildInto(
      arena, n, key, NullValues{},
      [&](std::size_t kept) { return MakeSharedInto(arena, kept, &h); }, slot_of, shape);
  return h;
}

inline Variant Variant::NewPlainMap(StrMapStorage members) {
  return FromPlainMap(StrMap::Make(std::move(members)));
}
inline Variant Variant::NewPlainMap() { return FromPlainMap(StrMap::Make()); }
inline Variant Variant::NewMapStrAny(StrMapStorage members) {
  return FromMapStrAny(StrMap::Make(std::move(members)));
}
inline Variant Variant::NewMapStrAny() { return FromMapStrAny(StrMap::Make()); }

// New handles: the content made from `args` as the storage type's constructor takes them
// (MakeList(), MakeList(ListStorage{1, "a"}), MakeBytes(std::string), MakeRef(Variant), ...).
template <class... Args>
List MakeList(Args&&... args) {
  return List::Make(std::forward<Args>(args)...);
}
inline List MakeList(std::initializer_list<Variant> items) { return List::Make(items); }
// An empty list with room for `n` elements in its own block (filled with push_back).
inline List MakeListWithRoom(std::size_t n, Arena* arena = nullptr) {
  return List::MakeWithRoom(arena, List::RoomFor<Variant>(n), [&](void* place, void* room) {
    new (place) ListStorage(InlineRoom{}, room, n);
  });
}
template <class... Args>
StrMap MakeStrMap(Args&&... args) {
  return StrMap::Make(std::forward<Args>(args)...);
}
inline StrMap MakeStrMap(std::initializer_list<StrMapStorage::value_type> members) {
  return StrMap::Make(members);
}
template <class... Args>
ByteString MakeBytes(Args&&... args) {
  return ByteString::Make(std::forward<Args>(args)...);
}
template <class... Args>
KeyedMap MakeKeyedMap(Args&&... args) {
  return KeyedMap::Make(std::forward<Args>(args)...);
}
inline KeyedMap MakeKeyedMap(std::initializer_list<KeyedMapStorage::value_type> members) {
  return KeyedMap::Make(members);
}
template <class... Args>
Ref MakeRef(Args&&... args) {
  return Ref::Make(std::forward<Args>(args)...);
}

// A copy of `v` that shares nothing with it: every list, map, byte string, reference cell and
// text in it is new, made on the heap. What it is for: a member kept from a decoded document
// keeps all of the document's memory (arena.h); its detached copy keeps only its own. Shared
// content in `v` is copied once for each place it appears; `v` must hold no cycles. Values of
// the kind other are shared, not copied.
Variant DeepCopy(const Variant& v);

}  // namespace qova::any

#endif  // QOVA_ANY_VARIANT_H_
