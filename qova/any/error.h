// The library's one error type and one result type.
//
// `Error` is a message that callers and logs see. It is a cheap handle: copies share one
// immutable state, so an error can be returned, stored and later thrown as "the very error"
// (`SameAs` tells whether two handles are the same error object). Operations that "raise" throw
// an `Error`; `Must` forms throw the exact `Error` their plain form returned.
//
// `Result<T>` holds a value and, on failure, an `Error`. On failure the value is whatever the
// operation chose to leave (usually a default-constructed one); callers rely on `ok()` alone.
#ifndef QOVA_ANY_ERROR_H_
#define QOVA_ANY_ERROR_H_

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qova {

// A machine-readable hint for callers that must tell failures apart (the logger, for one).
// The message text is what people see; the code never changes it.
enum class ErrorCode : int {
  kGeneric = 0,
  kUnsupportedType = 1,   // EncodeJSON: a value of a kind with no JSON form
  kUnsupportedValue = 2,  // EncodeJSON: NaN, infinities, cycles
  kSyntax = 3,            // text that does not follow a grammar
  kType = 4,              // text that is well formed but does not fit its destination
  kRange = 5,             // a number out of range
  kNullReference = 6,     // an operation through a null reference
  kAbsentMap = 7,         // a store into an absent map
};

class Error : public std::exception {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kGeneric)
      : state_(std::make_shared<const State>(State{std::move(message), code})) {}

  const std::string& message() const noexcept { return state_->message; }
  ErrorCode code() const noexcept { return state_->code; }
  const char* what() const noexcept override { return state_->message.c_str(); }

  // True when both handles are the same error object (not merely the same text).
  bool SameAs(const Error& other) const noexcept { return state_ == other.state_; }

 private:
  struct State {
    std::string message;
    ErrorCode code;
  };
  std::shared_ptr<const State> state_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}                    // NOLINT: implicit success
  Result(Error error) : value_(), error_(std::move(error)) {}      // NOLINT: implicit failure
  Result(T value, Error error) : value_(std::move(value)), error_(std::move(error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  // The error; only meaningful when !ok().
  const Error& error() const { return *error_; }
  const std::optional<Error>& maybe_error() const noexcept { return error_; }

  // The value (on failure: whatever the operation left, see the operation's contract).
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }

  // The value, or throws the very error held.
  T& ValueOrThrow() & {
    if (error_) throw *error_;
    return value_;
  }
  T ValueOrThrow() && {
    if (error_) throw *error_;
    return std::move(value_);
  }

  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }

 private:
  T value_;
  std::optional<Error> error_;
};

// An outcome without a value: success, or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit failure
  static Status Ok() { return Status(); }

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const { return *error_; }
  const std::optional<Error>& maybe_error() const noexcept { return error_; }
  void ThrowIfError() const {
    if (error_) throw *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace qova

#endif  // QOVA_ANY_ERROR_H_
