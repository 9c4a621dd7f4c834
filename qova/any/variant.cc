#include "qova/any/variant.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qova/any/error.h"

namespace qova::any {

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "nil";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kInt8:
      return "int8";
    case Kind::kInt16:
      return "int16";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint8:
      return "uint8";
    case Kind::kUint16:
      return "uint16";
    case Kind::kUint32:
      return "uint32";
    case Kind::kUint64:
      return "uint64";
    case Kind::kFloat64:
      return "float64";
    case Kind::kFloat32:
      return "float32";
    case Kind::kText:
      return "string";
    case Kind::kBytes:
      return "bytes";
    case Kind::kList:
      return "list";
    case Kind::kMapStrAny:
      return "MapStrAny";
    case Kind::kPlainMap:
      return "map";
    case Kind::kKeyedMap:
      return "keyed map";
    case Kind::kRef:
      return "reference";
    case Kind::kOther:
      return "other";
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
    case Kind::kUint8:
      return 8;
    case Kind::kInt16:
    case Kind::kUint16:
      return 16;
    case Kind::kInt32:
    case Kind::kUint32:
      return 32;
    case Kind::kInt64:
    case Kind::kUint64:
      return 64;
    default:
      return 0;
  }
}

bool Variant::is_absent() const noexcept {
  switch (kind_) {
    case Kind::kBytes:
      return bytes_ == nullptr;
    case Kind::kList:
      return list_ == nullptr;
    case Kind::kMapStrAny:
    case Kind::kPlainMap:
      return map_ == nullptr;
    case Kind::kKeyedMap:
      return keyed_ == nullptr;
    case Kind::kRef:
      return ref_ == nullptr;
    default:
      return false;
  }
}

void Variant::OutOfRange(std::string value, const char* kind) {
  throw Error("variant: " + value + " does not fit in " + kind, ErrorCode::kRange);
}

Variant Variant::Float32(double d) {
  const float f = static_cast<float>(d);
  if (std::isinf(f) && std::isfinite(d)) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", d);
    OutOfRange(text, "float32");
  }
  return Variant(f);
}

void Variant::WrongKind(const char* wanted) const {
  throw Error(std::string("variant: value of kind ") + KindName(kind_) + " is not " + wanted,
              ErrorCode::kType);
}

void Variant::CopyFrom(const Variant& o) {
  // The bytes first (a scalar or a short text is then done), the count of a handle after.
  std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Variant));
  switch (kind_) {
    case Kind::kText:
      if (text_size_ == kLongText) new (&long_text_) TextHandle(o.long_text_);
      break;
    case Kind::kBytes:
      new (&bytes_) ByteString(o.bytes_);
      break;
    case Kind::kList:
      new (&list_) List(o.list_);
      break;
    case Kind::kMapStrAny:
    case Kind::kPlainMap:
      new (&map_) StrMap(o.map_);
      break;
    case Kind::kKeyedMap:
      new (&keyed_) KeyedMap(o.keyed_);
      break;
    case Kind::kRef:
      new (&ref_) Ref(o.ref_);
      break;
    case Kind::kOther:
      new (&other_) Handle<OtherPtr>(o.other_);
      break;
    default:
      break;
  }
}

void Variant::DestroyMember() noexcept {
  switch (kind_) {
    case Kind::kText:
      if (text_size_ == kLongText) long_text_.~TextHandle();
      break;
    case Kind::kBytes:
      bytes_.~ByteString();
      break;
    case Kind::kList:
      list_.~List();
      break;
    case Kind::kMapStrAny:
    case Kind::kPlainMap:
      map_.~StrMap();
      break;
    case Kind::kKeyedMap:
      keyed_.~KeyedMap();
      break;
    case Kind::kRef:
      ref_.~Ref();
      break;
    case Kind::kOther:
      other_.~Handle<OtherPtr>();
      break;
    default:
      break;
  }
}

namespace {

// Containers nested up to this deep are released by plain recursion (each level costs a few
// hundred bytes of call stack); deeper ones go on an explicit work stack, so that the depth of
// nesting costs heap, not stack. Most values are shallow and never touch the work stack.
constexpr int kInPlaceReleaseDepth = 16;

// The number of recursive releases under way on this thread.
thread_local int release_depth = 0;
// While a thread is releasing values past kInPlaceReleaseDepth, the work stack of values waiting
// to be released; null otherwise.
thread_local std::vector<Variant>* pending_release = nullptr;

}  // namespace

void Variant::Release() noexcept {
  // Only the last handle to a container that holds something can set off a chain of nested
  // destructors; everything else is released in place.
  bool deep = false;
  switch (kind_) {
    case Kind::kList:
      deep = list_ && list_.use_count() == 1 && !list_.read()->empty();
      break;
    case Kind::kMapStrAny:
    case Kind::kPlainMap:
      deep = map_ && map_.use_count() == 1 && !map_.read()->empty();
      break;
    case Kind::kKeyedMap:
      deep = keyed_ && keyed_.use_count() == 1 && !keyed_.read()->empty();
      break;
    case Kind::kRef:
      deep = ref_ && ref_.use_count() == 1 && ref_.read()->kind_ >= Kind::kBytes;
      break;
    default:
      break;
  }
  if (!deep) {
    DestroyMember();
    return;
  }
  if (release_depth < kInPlaceReleaseDepth) {
    ++release_depth;
    DestroyMember();
    --release_depth;
    return;
  }
  if (pending_release != nullptr) {
    // Inside the release of an outer value: hand this one to its loop instead of going deeper.
    try {
      pending_release->push_back(std::move(*this));
      return;
    } catch (...) {
      // Out of memory: release in place, a level deeper.
      DestroyMember();
      return;
    }
  }
  std::vector<Variant> work;
  pending_release = &work;
  DestroyMember();  // nested containers that this held are now on `work`
  while (!work.empty()) {
    Variant v = std::move(work.back());
    work.pop_back();
    v.DestroyMember();
    v.kind_ = Kind::kNull;
  }
  pending_release = nullptr;
}

Variant DeepCopy(const Variant& v) {
  // Each job copies one value into its slot; containers are made at their final size, so the
  // slots of their members stay where they are while the jobs for them wait.
  struct Job {
    const Variant* from;
    Variant* to;
  };
  Variant root;
  std::vector<Job> work{{&v, &root}};
  while (!work.empty()) {
    const Job job = work.back();
    work.pop_back();
    const Variant& s = *job.from;
    if (s.is_absent()) {
      *job.to = s;
      continue;
    }
    switch (s.kind()) {
      case Kind::kText:
        *job.to = Variant(s.text());
        break;
      case Kind::kBytes:
        *job.to = Variant::FromBytes(MakeBytes(*s.bytes()));
        break;
      case Kind::kList: {
        const ListStorage& from = *s.list();
        List to = MakeListWithRoom(from.size());
        to->resize(from.size());
        *job.to = Variant::FromList(to);
        for (std::size_t i = 0; i < from.size(); ++i) work.push_back({&from[i], &(*to)[i]});
        break;
      }
      case Kind::kMapStrAny:
      case Kind::kPlainMap: {
        const StrMapStorage& from = *s.str_map();
        const StrMapStorage::value_type* members = from.begin();
        StrMap to = StrMapStorage::BuildShared(
            nullptr, from.size(), [&](std::size_t i) { return std::string_view(members[i].first); },
            [](std::size_t) { return Variant(); });
        *job.to =
            s.kind() == Kind::kMapStrAny ? Variant::FromMapStrAny(to) : Variant::FromPlainMap(to);
        for (auto& [key, value] : *to) work.push_back({&from.find(key)->second, &value});
        break;
      }
      case Kind::kKeyedMap: {
        const KeyedMapStorage& from = *s.keyed_map();
        KeyedMap to = MakeKeyedMap(from.size());
        *job.to = Variant::FromKeyedMap(to);
        for (std::size_t i = 0; i < from.size(); ++i) {
          work.push_back({&from[i].first, &(*to)[i].first});
          work.push_back({&from[i].second, &(*to)[i].second});
        }
        break;
      }
      case Kind::kRef: {
        Ref to = MakeRef();
        *job.to = Variant::FromRef(to);
        work.push_back({s.ref().get(), to.get()});
        break;
      }
      default:
        *job.to = s;
        break;
    }
  }
  return root;
}

bool operator==(const Variant& a, const Variant& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.b_ == b.b_;
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return a.i_ == b.i_;
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return a.u_ == b.u_;
    case Kind::kFloat64:
      return a.d_ == b.d_;
    case Kind::kFloat32:
      return a.f_ == b.f_;
    case Kind::kText:
      return a.text() == b.text();
    case Kind::kBytes: {
      const auto &x = a.bytes_, &y = b.bytes_;
      return x == y || (x && y && *x == *y);
    }
    case Kind::kList: {
      const auto &x = a.list_, &y = b.list_;
      return x == y || (x && y && *x == *y);
    }
    case Kind::kMapStrAny:
    case Kind::kPlainMap: {
      const auto &x = a.map_, &y = b.map_;
      return x == y || (x && y && *x == *y);
    }
    case Kind::kKeyedMap: {
      const auto &x = a.keyed_, &y = b.keyed_;
      return x == y || (x && y && *x == *y);
    }
    case Kind::kRef: {
      const auto &x = a.ref_, &y = b.ref_;
      return x == y || (x && y && *x == *y);
    }
    case Kind::kOther:
      return *a.other_ == *b.other_;
  }
  return false;
}

}  // namespace qova::any
