#include "qova/any/variant.h"

#include <cstring>

#include "qova/any/error.h"

namespace qova::any {

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "nil";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kInt8: return "int8";
    case Kind::kInt16: return "int16";
    case Kind::kInt32: return "int32";
    case Kind::kInt64: return "int64";
    case Kind::kUint8: return "uint8";
    case Kind::kUint16: return "uint16";
    case Kind::kUint32: return "uint32";
    case Kind::kUint64: return "uint64";
    case Kind::kFloat64: return "float64";
    case Kind::kFloat32: return "float32";
    case Kind::kText: return "string";
    case Kind::kBytes: return "bytes";
    case Kind::kList: return "list";
    case Kind::kMapStrAny: return "MapStrAny";
    case Kind::kPlainMap: return "map";
    case Kind::kKeyedMap: return "keyed map";
    case Kind::kRef: return "reference";
    case Kind::kOther: return "other";
  }
  return "unknown";
}

bool IsSignedSizedInt(Kind kind) { return kind >= Kind::kInt8 && kind <= Kind::kInt64; }
bool IsUnsignedSizedInt(Kind kind) { return kind >= Kind::kUint8 && kind <= Kind::kUint64; }
bool IsSizedInt(Kind kind) { return IsSignedSizedInt(kind) || IsUnsignedSizedInt(kind); }
bool IsMapKind(Kind kind) {
  return kind == Kind::kMapStrAny || kind == Kind::kPlainMap || kind == Kind::kKeyedMap;
}

int SizedIntBits(Kind kind) {
  switch (kind) {
    case Kind::kInt8:
    case Kind::kUint8: return 8;
    case Kind::kInt16:
    case Kind::kUint16: return 16;
    case Kind::kInt32:
    case Kind::kUint32: return 32;
    case Kind::kInt64:
    case Kind::kUint64: return 64;
    default: return 0;
  }
}

bool Variant::is_absent() const noexcept {
  switch (kind_) {
    case Kind::kBytes: return std::get<ByteString>(v_) == nullptr;
    case Kind::kList: return std::get<List>(v_) == nullptr;
    case Kind::kMapStrAny:
    case Kind::kPlainMap: return std::get<StrMap>(v_) == nullptr;
    case Kind::kKeyedMap: return std::get<KeyedMap>(v_) == nullptr;
    case Kind::kRef: return std::get<Ref>(v_) == nullptr;
    default: return false;
  }
}

void Variant::WrongKind(const char* wanted) const {
  throw Error(std::string("variant: value of kind ") + KindName(kind_) + " is not " + wanted,
              ErrorCode::kType);
}

bool Variant::as_bool() const {
  if (kind_ != Kind::kBool) WrongKind("bool");
  return std::get<bool>(v_);
}
std::int64_t Variant::as_int() const {
  if (kind_ != Kind::kInt && !IsSignedSizedInt(kind_)) WrongKind("a signed integer");
  return std::get<std::int64_t>(v_);
}
std::uint64_t Variant::as_uint() const {
  if (!IsUnsignedSizedInt(kind_)) WrongKind("an unsigned integer");
  return std::get<std::uint64_t>(v_);
}
double Variant::as_float64() const {
  if (kind_ != Kind::kFloat64) WrongKind("float64");
  return std::get<double>(v_);
}
float Variant::as_float32() const {
  if (kind_ != Kind::kFloat32) WrongKind("float32");
  return std::get<float>(v_);
}
const std::string& Variant::text() const {
  if (kind_ != Kind::kText) WrongKind("string");
  return std::get<std::string>(v_);
}
std::string& Variant::mutable_text() {
  if (kind_ != Kind::kText) WrongKind("string");
  return std::get<std::string>(v_);
}
const ByteString& Variant::bytes() const {
  if (kind_ != Kind::kBytes) WrongKind("bytes");
  return std::get<ByteString>(v_);
}
const List& Variant::list() const {
  if (kind_ != Kind::kList) WrongKind("list");
  return std::get<List>(v_);
}
const StrMap& Variant::str_map() const {
  if (kind_ != Kind::kMapStrAny && kind_ != Kind::kPlainMap) WrongKind("a string-keyed map");
  return std::get<StrMap>(v_);
}
const KeyedMap& Variant::keyed_map() const {
  if (kind_ != Kind::kKeyedMap) WrongKind("keyed map");
  return std::get<KeyedMap>(v_);
}
const Ref& Variant::ref() const {
  if (kind_ != Kind::kRef) WrongKind("reference");
  return std::get<Ref>(v_);
}
const OtherPtr& Variant::other() const {
  if (kind_ != Kind::kOther) WrongKind("other");
  return std::get<OtherPtr>(v_);
}

bool operator==(const Variant& a, const Variant& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kBytes: {
      const auto &x = a.bytes(), &y = b.bytes();
      return x == y || (x && y && *x == *y);
    }
    case Kind::kList: {
      const auto &x = a.list(), &y = b.list();
      return x == y || (x && y && *x == *y);
    }
    case Kind::kMapStrAny:
    case Kind::kPlainMap: {
      const auto &x = a.str_map(), &y = b.str_map();
      return x == y || (x && y && *x == *y);
    }
    case Kind::kKeyedMap: {
      const auto &x = a.keyed_map(), &y = b.keyed_map();
      return x == y || (x && y && *x == *y);
    }
    case Kind::kRef: {
      const auto &x = a.ref(), &y = b.ref();
      return x == y || (x && y && *x == *y);
    }
    default:
      return a.v_ == b.v_;
  }
}

}  // namespace qova::any
