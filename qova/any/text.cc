/*
 * Turns a value into text by appending to a caller's string. DefaultText answers text and floats
 * itself and sends other kinds through AppendDefaultText to a Printer, whose Value picks a writer
 * by kind and is called again for the members of lists and maps. The Printer keeps the containers
 * now open in path_, so a successful Enter needs its Leave once the closing bracket is written.
 * Keys of keyed maps are ordered by KeyLess, which compares numbers without rounding them to one
 * common type.
 */
#include "qova/any/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "qova/any/float_layout.h"
#include "qova/any/on_path.h"

namespace qova::any {
namespace {

constexpr std::string_view kNil = "<nil>";
constexpr std::string_view kCycle = "<cycle>";
constexpr std::string_view kTooDeep = "<too deep>";

// Lays out the scientific shortest form that std::to_chars wrote ("-d.ddde+XX") as the float
// text. The exponent form is that very output (it already has a sign and at least two exponent
// digits); the plain form moves the point.
void AppendFromScientific(std::string* out, const char* first, const char* last) {
  const internal::DecimalDigits d = internal::SplitScientific(first, last);
  // 123456 is 1.23456e+05, exponent 5, and gets the plain form; 1e6 has exponent 6 and keeps the
  // scientific text as it stands.
  if (d.exponent < -4 || d.exponent >= 6) {
    out->append(first, last);
    return;
  }
  char buf[internal::kPlainDecimalRoom];
  out->append(buf, internal::WritePlainDecimal(buf, d));
}

template <class F>
void AppendFloat(std::string* out, F f) {
  if (std::isnan(f)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(f)) {
    out->append(f > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice for the shortest scientific form
  AppendFromScientific(out, buf, end);
}

template <class I>
void AppendInteger(std::string* out, I i) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  (void)ec;
  out->append(buf, end);
}

void AppendAddress(std::string* out, const void* p) {
  char buf[2 + 2 * sizeof(std::uintptr_t)] = {'0', 'x'};
  auto [end, ec] =
      std::to_chars(buf + 2, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(p), 16);
  (void)ec;
  out->append(buf, end);
}

bool IsNumericKind(Kind k) {
  return k == Kind::kInt || IsSizedInt(k) || k == Kind::kFloat64 || k == Kind::kFloat32;
}

// Groups that order the keys of a keyed map before their values are compared.
int KeyGroup(Kind k) {
  // KeyLess switches on these numbers, so a change here needs the same change in its cases.
  if (k == Kind::kNull) return 0;
  if (k == Kind::kBool) return 1;
  if (IsNumericKind(k)) return 2;
  if (k == Kind::kText) return 3;
  return 4;
}

// A numeric key by its exact value: a signed, an unsigned or a floating value.
struct Number {
  // type says which one of the fields below holds the value; the others stay 0. Integers aren't
  // turned into doubles because a double can't tell 9007199254740993 from 9007199254740992.
  enum Type { kSigned, kUnsigned, kFloat } type;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

Number ToNumber(const Variant& v) {
  switch (v.kind()) {
    case Kind::kFloat64:
      return {Number::kFloat, 0, 0, v.as_float64()};
    case Kind::kFloat32:
      return {Number::kFloat, 0, 0, static_cast<double>(v.as_float32())};
    default:
      if (IsUnsignedSizedInt(v.kind())) return {Number::kUnsigned, 0, v.as_uint(), 0};
      return {Number::kSigned, v.as_int(), 0, 0};
  }
}

template <class T>
int Cmp(T a, T b) {
  // Gives -1, 0 or 1 without subtracting the values, which could overflow for far-apart integers.
  // CompareNumbers relies on this range when it negates a result.
  return (a > b) - (a < b);
}

// Compares an integer with a finite, non-NaN double exactly.
int CompareSignedFloat(std::int64_t i, double f) {
  // The bounds are 2^63 and -2^63. They must be tested before the cast below, which is undefined
  // for a double outside the int64 range; -2^63 itself fits, hence the strict comparison.
  if (f >= 9223372036854775808.0) return -1;
  if (f < -9223372036854775808.0) return 1;
  const double t = std::trunc(f);
  const auto ti = static_cast<std::int64_t>(t);
  if (i != ti) return Cmp(i, ti);
  // Whole parts are equal here, so the fraction decides. For i = 2 and f = 2.5 it is 0.5 and the
  // result is -1; for i = -2 and f = -2.5 it is -0.5 and the result is 1.
  const double frac = f - t;  // exact
  return Cmp(0.0, frac);
}

int CompareUnsignedFloat(std::uint64_t u, double f) {
  // Also needed for values such as -0.5, whose whole part is zero and would otherwise count as
  // equal to u = 0.
  if (f < 0) return 1;
  if (f >= 18446744073709551616.0) return -1;
  const double t = std::trunc(f);
  const auto tu = static_cast<std::uint64_t>(t);
  if (u != tu) return Cmp(u, tu);
  return f > t ? -1 : 0;
}

int CompareNumbers(const Number& a, const Number& b) {
  if (a.type == Number::kFloat && b.type == Number::kFloat) {
    const bool an = std::isnan(a.f), bn = std::isnan(b.f);
    // With the flags swapped, a alone being NaN gives Cmp(false, true), which is -1. Two NaNs
    // compare equal.
    if (an || bn) return Cmp(bn, an);  // NaN first
    return Cmp(a.f, b.f);
  }
  if (a.type == Number::kFloat || b.type == Number::kFloat) {
    if (b.type == Number::kFloat) return -CompareNumbers(b, a);
    // a is the float, b an integer.
    if (std::isnan(a.f)) return -1;
    if (std::isinf(a.f)) return a.f < 0 ? -1 : 1;
    return b.type == Number::kSigned ? -CompareSignedFloat(b.i, a.f)
                                     : -CompareUnsignedFloat(b.u, a.f);
  }
  if (a.type == b.type) {
    return a.type == Number::kSigned ? Cmp(a.i, b.i) : Cmp(a.u, b.u);
  }
  // A negative value must be settled before the cast, which would turn -3 into
  // 18446744073709551613 and place it near the top.
  if (a.type == Number::kSigned) {
    if (a.i < 0) return -1;
    const auto au = static_cast<std::uint64_t>(a.i);
    return Cmp(au, b.u);
  }
  return -CompareNumbers(b, a);
}

// Must be a strict weak ordering for the sort. Placing NaN below the other numbers keeps it one,
// as the plain < on doubles would not. Group 4 compares kinds only, so two lists count as equal.
bool KeyLess(const Variant& a, const Variant& b) {
  const int ga = KeyGroup(a.kind()), gb = KeyGroup(b.kind());
  if (ga != gb) return ga < gb;
  switch (ga) {
    case 1:
      return !a.as_bool() && b.as_bool();
    case 2: {
      const int c = CompareNumbers(ToNumber(a), ToNumber(b));
      // Equal values of different kinds: order by kind so the text is deterministic.
      return c != 0 ? c < 0 : a.kind() < b.kind();
    }
    case 3:
      return a.text() < b.text();  // char_traits<char> compares as unsigned bytes
    case 4:
      return a.kind() < b.kind();
    default:
      return false;
  }
}

class Printer {
 public:
  explicit Printer(std::string* out) : out_(out) {}

  // Follows one reference at most: a reference to a list gives '&' and its text, while one to an
  // integer, to bytes or to another reference falls through to Value and gives an address.
  void Top(const Variant& v) {
    if (v.kind() == Kind::kRef) {
      const Ref& r = v.ref();
      if (r && (r->kind() == Kind::kList || IsMapKind(r->kind()) || r->kind() == Kind::kOther)) {
        out_->push_back('&');
        Value(*r);
        return;
      }
    }
    Value(v);
  }

 private:
  // Writes v as a member of the value being printed (or as the top value, for every kind
  // except references, which Top handles).
  void Value(const Variant& v) {
    switch (v.kind()) {
      case Kind::kNull:
        out_->append(kNil);
        return;
      case Kind::kBool:
        out_->append(v.as_bool() ? "true" : "false");
        return;
      case Kind::kInt:
      case Kind::kInt8:
      case Kind::kInt16:
      case Kind::kInt32:
      case Kind::kInt64:
        AppendInteger(out_, v.as_int());
        return;
      case Kind::kUint8:
      case Kind::kUint16:
      case Kind::kUint32:
      case Kind::kUint64:
        AppendInteger(out_, v.as_uint());
        return;
      case Kind::kFloat64:
        AppendFloatText(out_, v.as_float64());
        return;
      case Kind::kFloat32:
        AppendFloat32Text(out_, v.as_float32());
        return;
      case Kind::kText:
        out_->append(v.text());
        return;
      case Kind::kBytes:
        Bytes(v.bytes());
        return;
      case Kind::kList:
        List(v.list());
        return;
      case Kind::kMapStrAny:
      case Kind::kPlainMap:
        StrMap(v.str_map());
        return;
      case Kind::kKeyedMap:
        KeyedMap(v.keyed_map());
        return;
      case Kind::kRef:
        if (v.ref()) {
          AppendAddress(out_, v.ref().get());
        } else {
          out_->append(kNil);
        }
        return;
      case Kind::kOther:
        if (v.other()) {
          out_->append(v.other()->Text());
        } else {
          out_->append(kNil);
        }
        return;
    }
  }

  void Bytes(const ByteString& b) {
    out_->push_back('[');
    if (b) {
      bool first = true;
      for (unsigned char c : *b) {
        if (!first) out_->push_back(' ');
        first = false;
        AppendInteger(out_, static_cast<unsigned>(c));
      }
    }
    out_->push_back(']');
  }

  // Enters a container; false (after writing the cut-off marker) when it is already being
  // printed further up or the nesting is too deep.
  bool Enter(const void* handle) {
    // Tested before Push, so at most kMaxTextDepth containers are open and the next one is
    // refused. After a false return the caller must not call Leave, which would take an outer
    // container off the path.
    if (static_cast<int>(path_.size()) >= kMaxTextDepth) {
      out_->append(path_.Contains(handle) ? kCycle : kTooDeep);
      return false;
    }
    if (!path_.Push(handle)) {
      out_->append(kCycle);
      return false;
    }
    return true;
  }
  void Leave() { path_.Pop(); }

  void List(const qova::any::List& l) {
    // Absent and empty lists return before Enter, so they use up no nesting level and print as []
    // even when the depth limit is reached.
    if (!l || l->empty()) {
      out_->append("[]");
      return;
    }
    if (!Enter(l.get())) return;
    out_->push_back('[');
    bool first = true;
    for (const Variant& e : *l) {
      if (!first) out_->push_back(' ');
      first = false;
      Value(e);
    }
    out_->push_back(']');
    Leave();
  }

  void StrMap(const qova::any::StrMap& m) {
    if (!m || m->empty()) {
      out_->append("map[]");
      return;
    }
    if (!Enter(m.get())) return;
    std::vector<const StrMapStorage::value_type*> members;
    members.reserve(m->size());
    for (const auto& kv : *m) members.push_back(&kv);
    if (!m->sorted()) {
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out_->append("map[");
    bool first = true;
    for (const auto* kv : members) {
      if (!first) out_->push_back(' ');
      first = false;
      out_->append(kv->first);
      out_->push_back(':');
      Value(kv->second);
    }
    out_->push_back(']');
    Leave();
  }

  void KeyedMap(const qova::any::KeyedMap& m) {
    if (!m || m->empty()) {
      out_->append("map[]");
      return;
    }
    if (!Enter(m.get())) return;
    std::vector<const KeyedMapStorage::value_type*> members;
    members.reserve(m->size());
    for (const auto& kv : *m) members.push_back(&kv);
    // A stable sort matters because KeyLess treats some different keys as equal, two lists for
    // instance; those stay in the order the map holds them.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return KeyLess(a->first, b->first); });
    out_->append("map[");
    bool first = true;
    for (const auto* kv : members) {
      if (!first) out_->push_back(' ');
      first = false;
      Value(kv->first);
      out_->push_back(':');
      Value(kv->second);
    }
    out_->push_back(']');
    Leave();
  }

  std::string* out_;
  OnPathSet path_;  // containers being printed
};

}  // namespace

void AppendFloatText(std::string* out, double f) { AppendFloat(out, f); }
void AppendFloat32Text(std::string* out, float f) { AppendFloat(out, f); }

std::string FloatText(double f) {
  std::string s;
  AppendFloat(&s, f);
  return s;
}

std::string Float32Text(float f) {
  std::string s;
  AppendFloat(&s, f);
  return s;
}

void AppendDefaultText(std::string* out, const Variant& v) { Printer(out).Top(v); }

std::string DefaultText(const Variant& v) {
  // Scalars skip the printer.
  switch (v.kind()) {
    // These shortcuts must give the same text as Printer::Value does for the kinds.
    case Kind::kText:
      return std::string(v.text());
    case Kind::kFloat64:
      return FloatText(v.as_float64());
    case Kind::kFloat32:
      return Float32Text(v.as_float32());
    default:
      break;
  }
  std::string s;
  AppendDefaultText(&s, v);
  return s;
}

}  // namespace qova::any
