// Typed access to a call's arguments, for a model's Exec, with errors that name the call and
// the argument's position:
//
//   qova::modelcall::Args args(name, list);
//   qova::Result<std::string> key = args.Text(1);   // "set: argument 1 must be a string, got
//   number" qova::Result<double> x = args.Number(2);        // "set: argument 2 is missing (1
//   argument given)"
//
// Positions count from 1, as the messages do. Each accessor gives a Result; its Must form gives
// the value and throws the very error instead, which, thrown out of Exec, fails the call with
// that error's text. The arguments are read as JSON gave them: numbers are floats, objects plain
// maps, strings text.
#ifndef QOVA_MODELCALL_ARGS_H_
#define QOVA_MODELCALL_ARGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qova/any/error.h"
#include "qova/any/variant.h"

namespace qova::modelcall {

class Args {
 public:
  // `call` is the call's name, for the messages; `list` its arguments (may be absent).
  Args(std::string_view call, any::List list) : call_(call), list_(std::move(list)) {}

  // The number of arguments (0 for an absent list).
  std::size_t size() const { return list_ ? list_->size() : 0; }
  // The host gave no argument list at all (as distinct from an empty one).
  bool absent() const { return list_ == nullptr; }

  // Exactly `n` arguments, or from `min` to `max`: "set: wants 2 arguments, got 3", "get: wants
  // 1 argument, got none (no argument list)".
  Status Expect(std::size_t n) const { return Expect(n, n); }
  Status Expect(std::size_t min, std::size_t max) const;

  // The argument at `pos` (1 for the first) of any kind.
  Result<any::Variant> Value(std::size_t pos) const;
  // A string.
  Result<std::string> Text(std::size_t pos) const;
  // A number of any numeric kind, as a float.
  Result<double> Number(std::size_t pos) const;
  // A whole number within the signed 64-bit range ("must be a whole number, got 2.5").
  Result<std::int64_t> Int(std::size_t pos) const;
  // A boolean.
  Result<bool> Bool(std::size_t pos) const;

  // The Must forms: the value, or the very error of the plain form thrown.
  void MustExpect(std::size_t n) const { Expect(n).ThrowIfError(); }
  void MustExpect(std::size_t min, std::size_t max) const { Expect(min, max).ThrowIfError(); }
  any::Variant MustValue(std::size_t pos) const { return Value(pos).ValueOrThrow(); }
  std::string MustText(std::size_t pos) const { return Text(pos).ValueOrThrow(); }
  double MustNumber(std::size_t pos) const { return Number(pos).ValueOrThrow(); }
  std::int64_t MustInt(std::size_t pos) const { return Int(pos).ValueOrThrow(); }
  bool MustBool(std::size_t pos) const { return Bool(pos).ValueOrThrow(); }

  // An error of this call, "NAME: MESSAGE": `return args.Fail("no key " + key);`.
  Error Fail(std::string_view message) const;

  // The JSON word for a value's kind in these messages: "null", "boolean", "number", "string",
  // "bytes", "array", "object", "reference" or "other".
  static const char* KindWord(const any::Variant& value);

 private:
  // The argument at `pos`, or the error that it is missing.
  Result<const any::Variant*> At(std::size_t pos) const;
  Error Wrong(std::size_t pos, std::string_view wanted, std::string_view got) const;

  std::string call_;
  any::List list_;
};

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_ARGS_H_
