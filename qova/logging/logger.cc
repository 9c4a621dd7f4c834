/*
 * Turns a log call into one line of JSON and writes it to a file descriptor without letting a
 * broken pipe end the process. A record passes through scratch members in a fixed order: the time
 * stamp, the collected members, sorting by key, then the text in buffer_, which goes to output_.
 * That scratch state is reused from call to call and guarded by mu_. The members hold only views
 * and pointers into the caller's arguments, key_texts_ and stamp_, so they mean nothing once the
 * call has returned.
 */
#include "qova/logging/logger.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "qova/any/text.h"
#include "qova/jsontext/json.h"
#include "qova/logging/write_all.h"

namespace qova::logging {
namespace {

constexpr std::string_view kUnsupportedTypeWarning =
    "logging contained values that don't serialize to json";

// Above this size the line buffer is released after the record instead of being kept.
constexpr std::size_t kMaxKeptBuffer = 64 * 1024;

// Set once the program has made the whole process ignore SIGPIPE (IgnoreSigpipe).
std::atomic<bool> sigpipe_ignored{false};

// Whether a write to `fd` can raise SIGPIPE: only pipes and sockets do. A descriptor that is not
// the output's own may be replaced by another kind later, so it is always taken to.
bool MayRaiseSigpipe(int fd, bool owned) {
  if (!owned) return true;
  struct stat st {};
  // A failed fstat counts as a possible pipe: masking without need costs a few system calls, while
  // a missed pipe could end the process.
  if (::fstat(fd, &st) != 0) return true;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

// Writes `data` with SIGPIPE blocked in this thread, so that a pipe without reader gives EPIPE
// instead of ending the process; a SIGPIPE raised by this write is taken back before the mask
// is restored.
bool WriteBlockingSigpipe(int fd, std::string_view data) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const bool was_blocked = sigismember(&old_set, SIGPIPE) == 1;

  const bool ok = WriteAll(fd, data);
  // errno is read at once, before the signal calls below can overwrite it.
  const bool broken_pipe = !ok && errno == EPIPE;

  // If the caller already had SIGPIPE blocked, the mask needs no change, and a pending signal is
  // left alone because it may be the caller's own.
  if (!was_blocked) {
    if (broken_pipe) {
      const timespec no_wait{};
      // The zero timeout makes this a poll: with nothing pending it fails with EAGAIN and the loop
      // ends; only EINTR repeats it. Unblocking first would deliver the pending signal.
      while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }
  return ok;
}

class FdOutputImpl final : public Output {
 public:
  FdOutputImpl(int fd, bool owned)
      : fd_(fd), owned_(owned), may_raise_sigpipe_(MayRaiseSigpipe(fd, owned)) {}
  ~FdOutputImpl() override {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }

  bool Write(std::string_view data) override {
    // Logging leaves the caller's errno as it was, whatever the write does to it.
    const int saved_errno = errno;
    const bool ok = may_raise_sigpipe_ && !sigpipe_ignored.load(std::memory_order_acquire)
                        ? WriteBlockingSigpipe(fd_, data)
                        : WriteAll(fd_, data);
    errno = saved_errno;
    return ok;
  }

 private:
  const int fd_;
  const bool owned_;
  const bool may_raise_sigpipe_;
};

// Gives an empty name for NoLevel, Off and numbers outside the enum, which Logger::Write takes as
// "write nothing".
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    default:
      return "";
  }
}

// Appends `v` (0 <= v < 10^width) with exactly `width` digits.
void AppendDigits(long v, int width, std::string* out) {
  // Filled from the right, so 7 with width 2 gives "07". The width must not exceed this array.
  char digits[16];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out->append(digits, static_cast<std::size_t>(width));
}

void AppendInt(std::int64_t v, std::string* out) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of room
  // and ec needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), v);
  out->append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

std::shared_ptr<Output> FdOutput(int fd, bool owned) {
  return std::make_shared<FdOutputImpl>(fd, owned);
}

void IgnoreSigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
  // Set only after the signal is ignored; the release pairs with the acquire load in Write, so a
  // thread that sees true can skip the masking.
  sigpipe_ignored.store(true, std::memory_order_release);
}

void AppendTimestamp(const std::timespec& t, std::string* out) {
  const time_t secs = t.tv_sec;
  std::tm tm{};
  // When the time cannot be converted, the zeroed fields print as 1900-01-00T00:00:00 with the
  // fraction and Z.
  if (localtime_r(&secs, &tm) == nullptr) tm = std::tm{};
  const long year = tm.tm_year + 1900L;
  // Other years would break the range AppendDigits requires, so they are written as plain
  // integers, with a sign if negative.
  if (year >= 0 && year <= 9999) {
    AppendDigits(year, 4, out);
  } else {
    AppendInt(year, out);
  }
  out->push_back('-');
  AppendDigits(tm.tm_mon + 1, 2, out);
  out->push_back('-');
  AppendDigits(tm.tm_mday, 2, out);
  out->push_back('T');
  AppendDigits(tm.tm_hour, 2, out);
  out->push_back(':');
  AppendDigits(tm.tm_min, 2, out);
  out->push_back(':');
  AppendDigits(tm.tm_sec, 2, out);
  out->push_back('.');
  // The clamp keeps the quotient within six digits; the division truncates, so 1500 ns gives
  // 000001.
  AppendDigits(std::clamp<long>(t.tv_nsec, 0, 999'999'999) / 1000, 6, out);

  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out->push_back('Z');
    return;
  }
  out->push_back(offset < 0 ? '-' : '+');
  // Taking the absolute value first keeps both parts non-negative: an offset of -12600 seconds is
  // 210 minutes and gives -03:30. Odd seconds are dropped.
  const long minutes = std::labs(offset) / 60;
  AppendDigits(minutes / 60 % 100, 2, out);
  out->push_back(':');
  AppendDigits(minutes % 60, 2, out);
}

// NoLevel becomes Info here, and a null output becomes standard error, which is not owned and so
// never closed by it.
Logger::Logger(Level threshold, std::shared_ptr<Output> output)
    : threshold_(static_cast<int>(threshold == Level::NoLevel ? Level::Info : threshold)),
      output_(output ? std::move(output) : FdOutput(2, false)) {}

void Logger::Write(Level level, std::string_view message, const LogArg* args, std::size_t n) {
  const std::string_view level_name = LevelName(level);
  if (level_name.empty()) return;
  std::timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);

  // Held until the output has been written, so threads sharing this logger neither mix their
  // scratch data nor interleave lines. The clock is read before it, so lines may come out slightly
  // out of time order.
  std::lock_guard<std::mutex> lock(mu_);
  stamp_.clear();
  AppendTimestamp(now, &stamp_);
  CollectMembers(level_name, message, args, n);
  SortAndDeduplicateMembers();
  if (!FormatLine(level_name, message)) return;  // the record is dropped

  output_->Write(buffer_);  // a failed write loses the record
  buffer_.clear();
  if (buffer_.capacity() > kMaxKeptBuffer) buffer_.shrink_to_fit();
}

void Logger::CollectMembers(std::string_view level_name, std::string_view message,
                            const LogArg* args, std::size_t n) {
  members_.clear();
  key_texts_.clear();
  // At most one text is added per pair, so this capacity rules out reallocation, which would move
  // short strings and leave earlier keys dangling.
  key_texts_.reserve(n / 2 + 1);  // views into key_texts_ must stay valid
  members_.push_back({"@level", level_name});
  members_.push_back({"@message", message});
  members_.push_back({"@timestamp", stamp_});
  for (std::size_t i = 0; i < n; i += 2) {
    Member m;
    const LogArg* value;
    // An odd count leaves a last value without key: with n = 3, args[0] and args[1] form a pair
    // and args[2] gets this fixed key.
    if (i + 1 == n) {
      m.key = "EXTRA_VALUE_AT_END";
      value = &args[i];
    } else {
      const LogArg& key = args[i];
      if (key.is_error()) {
        m.key = key.error().message();
      } else if (key.value().kind() == any::Kind::kText) {
        m.key = key.value().text();
      } else {
        key_texts_.push_back(any::DefaultText(key.value()));
        m.key = key_texts_.back();
      }
      value = &args[i + 1];
    }
    if (value->is_error()) {
      m.error = &value->error();
    } else {
      m.value = &value->value();
    }
    members_.push_back(m);
  }
}

void Logger::SortAndDeduplicateMembers() {
  // Later pairs replace earlier ones, the reserved members included: a stable sort keeps the
  // members of one key in call order, and the last of them is kept.
  auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
  // For few members an insertion sort in place is enough, and it avoids the temporary buffer
  // std::stable_sort may allocate. Swapping only on strictly smaller keeps equal keys in call
  // order.
  if (members_.size() <= 16) {
    for (std::size_t i = 1; i < members_.size(); ++i) {
      for (std::size_t j = i; j > 0 && by_key(members_[j], members_[j - 1]); --j) {
        std::swap(members_[j], members_[j - 1]);
      }
    }
  } else {
    std::stable_sort(members_.begin(), members_.end(), by_key);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // Skips a member whose successor has the same key: a=1, a=2, b=3 becomes a=2, b=3.
    if (i + 1 < members_.size() && members_[i + 1].key == members_[i].key) continue;
    members_[kept++] = members_[i];
  }
  members_.resize(kept);
}

bool Logger::FormatLine(std::string_view level_name, std::string_view message) {
  buffer_.clear();
  Status status = AppendMembers();
  if (status.ok()) return true;
  buffer_.clear();
  // Only an unsupported type earns the replacement line; an unsupported value such as NaN or a
  // cycle drops the record.
  if (status.error().code() != ErrorCode::kUnsupportedType) return false;
  // The caller's pairs are all given up, since one of them failed. These four keys are already in
  // ascending order, so no sort is needed.
  members_.clear();
  members_.push_back({"@level", level_name});
  members_.push_back({"@message", message});
  members_.push_back({"@timestamp", stamp_});
  members_.push_back({"@warn", kUnsupportedTypeWarning});
  if (AppendMembers().ok()) return true;
  buffer_.clear();
  return false;
}

Status Logger::AppendMembers() {
  buffer_.push_back('{');
  bool first = true;
  for (const Member& m : members_) {
    if (!first) buffer_.push_back(',');
    first = false;
    jsontext::AppendJSONString(m.key, &buffer_);
    buffer_.push_back(':');
    // With neither error nor value set, the member is one of the logger's own and its content is
    // in text.
    if (m.error != nullptr) {
      jsontext::AppendJSONString(m.error->message(), &buffer_);
    } else if (m.value == nullptr) {
      jsontext::AppendJSONString(m.text, &buffer_);
    } else if (m.value->kind() == any::Kind::kText) {
      jsontext::AppendJSONString(m.value->text(), &buffer_);
    } else if (m.value->kind() == any::Kind::kInt) {
      AppendInt(m.value->as_int(), &buffer_);
    } else {
      Status s = jsontext::AppendJSON(*m.value, &buffer_);
      // Leaves an unfinished line in buffer_, which FormatLine clears.
      if (!s.ok()) return s;
    }
  }
  buffer_.append("}\n");
  return Status::Ok();
}

}  // namespace qova::logging
