// Logger: writes structured records as single JSON lines.
//
// Line form: {"@level":…,"@message":…,"@timestamp":…,<arguments>} + "\n", members sorted by key
// bytes and written by EncodeJSON's rules. One write per record; one lock per logger, held only
// while formatting into the reused buffer and writing. A record below the threshold costs one
// comparison (no clock, no lock, no formatting).
//
// Argument lists alternate keys and values. A text value is written as a string, an integer as
// a number, an Error as its message, anything else by the JSON text rules. An odd count puts the
// last value under "EXTRA_VALUE_AT_END"; later keys replace earlier ones, reserved keys included.
// A value with no JSON form: the record is written without arguments plus
// "@warn":"logging contained values that don't serialize to json". A value whose JSON form
// cannot be written (NaN, a cycle): the record is dropped. A failed write loses the record.
// Keys are expected to be texts; any other key is written as its default text (an Error key as
// its message).
//
// Thread-safety: every operation may be called from any thread at any time.
#ifndef QOVA_LOGGING_LOGGER_H_
#define QOVA_LOGGING_LOGGER_H_

#include <atomic>
#include <concepts>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qova/any/error.h"
#include "qova/any/variant.h"
#include "qova/logging/level.h"

namespace qova::logging {

// A writable byte stream. Write hands over one whole record; its result is ignored by loggers.
class Output {
 public:
  virtual ~Output() = default;
  virtual bool Write(std::string_view data) = 0;
};

// An output on a file descriptor: one write(2) per call (retried on EINTR and partial writes).
// When `owned`, the descriptor is closed with the output. A failed write (a closed descriptor,
// a pipe without reader) returns false; a broken pipe never kills the process with SIGPIPE.
// Where a write could raise SIGPIPE (the descriptor is not the output's own, or is a pipe or a
// socket) and the program has not called IgnoreSigpipe, SIGPIPE is blocked in the writing
// thread for the write, and a SIGPIPE that the write raised is taken back; otherwise the
// record is written with a plain write(2) and the signal mask is left alone.
std::shared_ptr<Output> FdOutput(int fd, bool owned = false);

// Ignores SIGPIPE for the whole process, for a program that owns its signal dispositions (a
// plug-in executable, a command-line host): a write to a pipe or socket without reader then
// fails with EPIPE, and FdOutput no longer changes the signal mask around its writes. The
// program must leave SIGPIPE ignored from then on. Library code used inside a host never
// calls it: a host's dispositions are the host's. Thread-safe; calling it again is harmless.
void IgnoreSigpipe();

// One argument: a key or a value.
class LogArg {
 public:
  template <class T>
  requires std::constructible_from<any::Variant, T> LogArg(T&& v)
      : v_(any::Variant(std::forward<T>(v))) {}  // NOLINT: implicit
  // Unsigned integers (counts, sizes) become the sized unsigned 64-bit integer kind.
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) LogArg(T v) : v_(any::Variant::Uint64(v)) {}  // NOLINT: implicit
  LogArg(const Error& e) : v_(e) {}                                              // NOLINT: implicit
  LogArg(const any::Variant& v) : v_(v) {}                                       // NOLINT: implicit

  bool is_error() const { return std::holds_alternative<Error>(v_); }
  const Error& error() const { return std::get<Error>(v_); }
  const any::Variant& value() const { return std::get<any::Variant>(v_); }

 private:
  std::variant<any::Variant, Error> v_;
};

using LogArgs = std::initializer_list<LogArg>;

// Appends the time stamp of a record taken at `t` (wall clock): local time in the process's
// time zone, "YYYY-MM-DDTHH:MM:SS.ffffff" with the microseconds cut off, then "Z" at offset
// zero or "+HH:MM" / "-HH:MM". The zone is whatever localtime_r sees (call tzset after
// changing TZ).
void AppendTimestamp(const std::timespec& t, std::string* out);

class Logger {
 public:
  // `threshold` NoLevel means Info. A null `output` means descriptor 2.
  explicit Logger(Level threshold = Level::NoLevel, std::shared_ptr<Output> output = nullptr);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Trace(std::string_view message, LogArgs args = {}) { Log(Level::Trace, message, args); }
  void Debug(std::string_view message, LogArgs args = {}) { Log(Level::Debug, message, args); }
  void Info(std::string_view message, LogArgs args = {}) { Log(Level::Info, message, args); }
  void Warn(std::string_view message, LogArgs args = {}) { Log(Level::Warn, message, args); }
  void Error(std::string_view message, LogArgs args = {}) { Log(Level::Error, message, args); }

  // Writes one record at `level` (Trace..Error). Other levels write nothing.
  void Log(Level level, std::string_view message, LogArgs args) {
    if (Enabled(level)) Write(level, message, args.begin(), args.size());
  }
  // The same, with the arguments in a vector (for callers that build them at run time).
  void LogVector(Level level, std::string_view message, const std::vector<LogArg>& args) {
    if (Enabled(level)) Write(level, message, args.data(), args.size());
  }

  // The effective threshold (never NoLevel).
  Level threshold() const { return static_cast<Level>(threshold_.load(std::memory_order_relaxed)); }
  bool Enabled(Level level) const {
    return static_cast<int>(level) >= threshold_.load(std::memory_order_relaxed);
  }

 private:
  // One member of the line. Exactly one of the value fields is used: `text` when `value` and
  // `error` are both null.
  struct Member {
    std::string_view key;
    std::string_view text;
    const any::Variant* value = nullptr;
    const qova::Error* error = nullptr;
  };

  void Write(Level level, std::string_view message, const LogArg* args, std::size_t n);
  // Fills `members_` with the reserved members and the argument pairs, in call order.
  void CollectMembers(std::string_view level_name, std::string_view message, const LogArg* args,
                      std::size_t n);
  // Sorts `members_` by key bytes, stably, keeping the last member of each key.
  void SortAndDeduplicateMembers();
  // Leaves the record's line in `buffer_`: the members, or, when an argument has no JSON form,
  // the reserved members and "@warn". False when the record is dropped (`buffer_` is empty).
  bool FormatLine(std::string_view level_name, std::string_view message);
  // Appends the JSON object of `members_` (sorted) and a line feed to `buffer_`. On failure
  // `buffer_` holds a partial line and the error is returned.
  Status AppendMembers();

  std::atomic<int> threshold_;
  std::shared_ptr<Output> output_;
  std::mutex mu_;
  // Guarded by mu_, reused from record to record:
  std::string buffer_;
  std::string stamp_;
  std::vector<Member> members_;
  std::vector<std::string> key_texts_;  // texts of keys that are not text values
};

}  // namespace qova::logging

#endif  // QOVA_LOGGING_LOGGER_H_
