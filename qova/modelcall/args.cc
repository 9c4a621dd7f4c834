/*
 * Turns a call's positional arguments into typed C++ values, or into errors that start with the
 * call's name. Each typed accessor looks its argument up through At, which checks the position,
 * then tests the kind and converts. A wrong kind or range goes through Wrong, and that and a
 * missing argument both end in Fail. Nothing here changes the object, so accessors may run in any
 * order, with or without Expect first.
 */
#include "qova/modelcall/args.h"

#include <cmath>
#include <utility>

#include "qova/any/text.h"

namespace qova::modelcall {
namespace {

// Only 1 is singular, so zero reads "0 arguments".
std::string Arguments(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " argument" : " arguments");
}

// Relies on the order of the enum: the numeric kinds must stay together from kInt to kFloat32. The
// range tests in Int lean on the same order.
bool IsNumber(any::Kind kind) { return kind >= any::Kind::kInt && kind <= any::Kind::kFloat32; }

}  // namespace

const char* Args::KindWord(const any::Variant& value) {
  using any::Kind;
  const Kind kind = value.kind();
  if (IsNumber(kind)) return "number";
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kText:
      return "string";
    case Kind::kBytes:
      return "bytes";
    case Kind::kList:
      return "array";
    case Kind::kMapStrAny:
    case Kind::kPlainMap:
    case Kind::kKeyedMap:
      return "object";
    case Kind::kRef:
      return "reference";
    default:
      return "other";
  }
}

Error Args::Fail(std::string_view message) const {
  return Error(call_ + ": " + std::string(message));
}

Status Args::Expect(std::size_t min, std::size_t max) const {
  const std::size_t n = size();
  if (n >= min && n <= max && !(absent() && min > 0)) return Status::Ok();
  // The noun follows the last number: 2 and 2 give "2 arguments", 3 and 4 give "3 or 4 arguments",
  // 3 and 5 give "3 to 5 arguments".
  std::string wants = min == max       ? Arguments(min)
                      : max == min + 1 ? std::to_string(min) + " or " + Arguments(max)
                                       : std::to_string(min) + " to " + Arguments(max);
  const std::string got = absent() ? "none (no argument list)" : std::to_string(n);
  return Fail("wants " + wants + ", got " + got);
}

Result<const any::Variant*> Args::At(std::size_t pos) const {
  // Position 0 needs its own test, since pos - 1 would wrap around. An absent list has size 0, so
  // it stops here and is never dereferenced below.
  if (pos == 0 || pos > size()) {
    return Fail("argument " + std::to_string(pos) + " is missing (" +
                (absent() ? std::string("no argument list") : Arguments(size()) + " given") + ")");
  }
  // Points into the list that this object holds, so At stays private and the accessors hand out
  // values instead.
  return &(*list_)[pos - 1];
}

Error Args::Wrong(std::size_t pos, std::string_view wanted, std::string_view got) const {
  return Fail("argument " + std::to_string(pos) + " must be " + std::string(wanted) + ", got " +
              std::string(got));
}

Result<any::Variant> Args::Value(std::size_t pos) const {
  Result<const any::Variant*> v = At(pos);
  if (!v.ok()) return v.error();
  return *v.value();
}

Result<std::string> Args::Text(std::size_t pos) const {
  Result<const any::Variant*> v = At(pos);
  if (!v.ok()) return v.error();
  if (v.value()->kind() != any::Kind::kText) return Wrong(pos, "a string", KindWord(*v.value()));
  return std::string(v.value()->text());
}

Result<double> Args::Number(std::size_t pos) const {
  Result<const any::Variant*> v = At(pos);
  if (!v.ok()) return v.error();
  const any::Variant& a = *v.value();
  switch (a.kind()) {
    case any::Kind::kFloat64:
      return a.as_float64();
    case any::Kind::kFloat32:
      return static_cast<double>(a.as_float32());
    case any::Kind::kUint8:
    case any::Kind::kUint16:
    case any::Kind::kUint32:
    case any::Kind::kUint64:
      return static_cast<double>(a.as_uint());
    default:
      if (IsNumber(a.kind())) return static_cast<double>(a.as_int());
      return Wrong(pos, "a number", KindWord(a));
  }
}

Result<std::int64_t> Args::Int(std::size_t pos) const {
  Result<const any::Variant*> v = At(pos);
  if (!v.ok()) return v.error();
  const any::Variant& a = *v.value();
  // Integers skip the route through Number because a double cannot hold them all: 9007199254740993
  // would come back as 9007199254740992.
  if (a.kind() >= any::Kind::kInt && a.kind() <= any::Kind::kInt64) return a.as_int();
  if (a.kind() >= any::Kind::kUint8 && a.kind() <= any::Kind::kUint64) {
    // Compared while still unsigned, as a cast made first could turn a large value negative.
    if (a.as_uint() <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(a.as_uint());
    }
    return Wrong(pos, "a whole number within the 64-bit range", any::DefaultText(a));
  }
  Result<double> d = Number(pos);
  // Number's own error is replaced, so that a boolean is told "a whole number" and not just "a
  // number".
  if (!d.ok()) return Wrong(pos, "a whole number", KindWord(a));
  const double f = d.value();
  // NaN fails here because it never equals itself. An infinity equals its own floor and is left to
  // the range check.
  if (f != std::floor(f)) return Wrong(pos, "a whole number", any::DefaultText(a));
  // [-2^63, 2^63): every float in it converts exactly.
  if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) {
    return Wrong(pos, "a whole number within the 64-bit range", any::DefaultText(a));
  }
  // Must follow the range check, since casting a double that does not fit is undefined. Negative
  // zero becomes plain 0.
  return static_cast<std::int64_t>(f);
}

Result<bool> Args::Bool(std::size_t pos) const {
  Result<const any::Variant*> v = At(pos);
  if (!v.ok()) return v.error();
  if (v.value()->kind() != any::Kind::kBool) return Wrong(pos, "a boolean", KindWord(*v.value()));
  return v.value()->as_bool();
}

}  // namespace qova::modelcall
