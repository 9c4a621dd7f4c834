// qova-call: a command-line host. Starts a model plug-in, makes one call, a list of calls or a
// load run through a supervised pool, prints the results and shuts the plug-in down.
//
// kUsage below is the whole interface (it is what --help prints); README.md repeats it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "qova/grpc/grpc.h"
#include "qova/grpc/library_logging.h"
#include "qova/grpc/model_service.h"
#include "qova/host/launcher.h"
#include "qova/host/pool.h"
#include "qova/jsontext/json.h"
#include "qova/logging/logger.h"
#include "reflection/grpc_reflection_v1alpha/reflection.grpc.pb.h"

namespace {

constexpr char kUsage[] = R"(usage: qova-call [OPTIONS] PLUGIN NAME [ARG ...]
       qova-call [OPTIONS] --calls FILE PLUGIN
       qova-call [OPTIONS] --repeat N [--concurrency C] [--processes P] PLUGIN NAME [ARG ...]
       qova-call [OPTIONS] --health PLUGIN [SERVICE]
       qova-call [OPTIONS] --list PLUGIN

Starts the model plug-in executable PLUGIN (a path, not looked up in PATH), calls its Exec with
NAME and the ARGs, prints the answer and shuts the plug-in down.

Each ARG is one JSON text: 1, -2.5, null, true, [1,2], {"k":"v"}, and '"a"' for the string a
(the shell removes the single quotes, JSON needs the double ones). Without any ARG the call
carries no argument list (null).

What it prints on standard output:
  a call         the response, a line feed, then "type: TYPE"
  --calls        one line per call: the response, or "error: MESSAGE"
  --json         one JSON line per call: {"response":...,"type":...} (the response embedded
                 when it is JSON, else as a string), or {"error":...,"code":...} for a call
                 that failed (code: the gRPC status code's name, such as "UNKNOWN" for the
                 model's own error or "DEADLINE_EXCEEDED")
  --repeat       a summary: calls, errors, restarts (with their causes), calls per second and
                 latency p50, p90, p99 and max; with --json one object with the keys calls,
                 errors, restarts, restarts_by_cause (exited, start_failed, health_check,
                 memory_limit, cpu_time_limit, process_limit), qps, p50_us, p90_us, p99_us
                 and max_us
  --health       the health service's answer for SERVICE (default ""): SERVING, NOT_SERVING,
                 ... (--json: {"status":...})
  --list         the services that the plug-in's reflection service lists, one a line
                 (--json: {"services":[...]})
What the plug-in prints and its log records go to standard error, as do qova-call's own
messages ("qova-call: ..."), a whole line at a time: a line of the plug-in's standard output
and one of its standard error never run into each other, and a line longer than 16 KiB is
cut into pieces that end in " [...]", the next one beginning with "[...] ".

Options, anywhere before PLUGIN:
  --mtls               talk to the plug-in over mutual TLS with fresh certificates
  --timeout DURATION   the deadline of each call: a number and ms, s or m (500ms, 2s, 1.5m);
                       a call past it fails ("deadline exceeded")
  --start-timeout DURATION
                       how long the plug-in may take to start, until its handshake line and
                       connection (default 10s)
  --json               JSON lines on standard output, as above
  -v, -vv              show the plug-in's log records from info (-v) or from trace (-vv) up;
                       without either, from warn up
  --calls FILE         make the calls listed in FILE (- for standard input), one JSON array
                       [NAME, ARG, ...] a line, in order, in one plug-in process; empty lines
                       are skipped and a bad line fails as its call does ("error: line N: ...");
                       a FILE that cannot be read (a directory, say) is a usage error
  --repeat N           load mode: make the call N times through a supervised pool of
                       plug-in processes that restarts any that dies (up to 5 restarts
                       within 60 s; the calls on a process that dies fail, and each restart
                       is told on standard error); on a terminal a progress bar with the
                       calls per second runs on standard error
  --concurrency C      load mode: C callers at once (default 1)
  --processes P        load mode: P plug-in processes (default 1)
  --memory-limit SIZE  stop the plug-in once its process group's resident memory is above
                       SIZE (a number of bytes, or with KiB, MiB, GiB: 256MiB); checked every
                       100 ms, so it can run past it for that long
  --cpu-limit DURATION stop the plug-in once one of its processes has used DURATION of CPU
                       time (as --timeout, rounded up to whole seconds)
  --max-processes N    stop the plug-in once its process group holds more than N processes
                       (itself included); checked every 100 ms
  --max-message-size SIZE
                       the largest request and reply, in bytes or with KiB, MiB, GiB (default
                       4MiB; -1 for no limit); the plug-in is told to receive requests up to it
  --sha256 HEX         run PLUGIN only when its SHA-256 is HEX (64 hex digits), and run the very
                       file that was checked; a script (#! line) is refused, since its
                       interpreter is not the checked file
                       A plug-in stopped for a limit (SIGTERM, then SIGKILL) fails its calls
                       with the limit's text, such as "plugin exceeded its CPU time limit of
                       30 s"; in load mode the pool restarts it like a crashed one.
  --health             ask the plug-in's health service instead of calling the model
  --list               list the plug-in's services instead of calling the model
  -h, --help           print this text
  --version            print qova-call's version
  --                   end of the options (for a PLUGIN whose name starts with -)

Examples:
  qova-call ./my_plugin add 1 '"a"' '{"k":[1,2]}'
  printf '%s\n' '["set","k",1]' '["get","k"]' | qova-call --calls - ./my_plugin
  qova-call --repeat 20000 --concurrency 16 --processes 4 ./my_plugin add 1

Exit status: 0 success; 1 a call failed, or the plug-in could not start or ended badly (for
--health: the answer was not SERVING); 2 a usage error (an unknown or misplaced option, an ARG
that is not JSON, a --calls FILE that cannot be read); 130 interrupted by Ctrl-C (SIGINT), 143
by SIGTERM or 129 by SIGHUP, after the plug-in was shut down as at a normal end (or its start
cancelled). An interrupted --repeat lets its calls in flight end (for up to a second, or until
a second Ctrl-C), then prints the summary of the calls it made.
)";

// ---- command line ---------------------------------------------------------------------------

struct CommandLine {
  bool mtls = false;
  bool json = false;
  bool health = false;
  bool list = false;
  int verbosity = 0;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> start_timeout;
  std::optional<std::string> calls_file;
  std::optional<std::int64_t> repeat;
  std::optional<std::int64_t> concurrency;
  std::optional<std::int64_t> processes;
  qova::host::ProcessLimits limits;
  std::string sha256;
  int max_message_size = qova::host::kDefaultMaxMessageSize;
  std::string plugin;
  std::string name;
  qova::any::List args;  // null: none given
  std::string service;   // --health
};

struct UsageError {
  std::string message;
};

// "500ms", "2s", "1.5m" -> milliseconds (rounded up to a whole millisecond); nullopt if bad.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  size_t unit = text.find_first_not_of("0123456789.");
  if (unit == 0 || unit == std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + unit, value);
  if (ec != std::errc() || end != text.data() + unit || !(value > 0)) return std::nullopt;
  std::string_view suffix = text.substr(unit);
  double ms;
  if (suffix == "ms") {
    ms = value;
  } else if (suffix == "s") {
    ms = value * 1000;
  } else if (suffix == "m") {
    ms = value * 60000;
  } else {
    return std::nullopt;
  }
  if (ms > 1e12) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(ms)));
}

std::optional<std::int64_t> ParseCount(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 1) {
    return std::nullopt;
  }
  return v;
}

// "256MiB", "1GiB", "512KiB", "1000" (bytes) -> bytes; nullopt if bad or zero.
std::optional<std::uint64_t> ParseSize(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() || value == 0) return std::nullopt;
  const std::string_view unit = text.substr(static_cast<size_t>(end - text.data()));
  int shift = 0;
  if (unit == "KiB") {
    shift = 10;
  } else if (unit == "MiB") {
    shift = 20;
  } else if (unit == "GiB") {
    shift = 30;
  } else if (unit == "TiB") {
    shift = 40;
  } else if (!unit.empty() && unit != "B") {
    return std::nullopt;
  }
  if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
  return value << shift;
}

bool LooksLikeOption(std::string_view s) { return s.size() > 1 && s[0] == '-' && !std::isdigit(static_cast<unsigned char>(s[1])) && s[1] != '.'; }

enum class Parsed { kRun, kHelp, kVersion };

// Fills `out` from argv; throws UsageError.
Parsed ParseCommandLine(int argc, char** argv, CommandLine* out) {
  int i = 1;
  auto value_of = [&](std::string_view option, std::string_view arg) -> std::string {
    // "--opt=value" or "--opt value".
    if (arg.size() > option.size() && arg[option.size()] == '=') {
      return std::string(arg.substr(option.size() + 1));
    }
    if (i + 1 >= argc) throw UsageError{std::string(option) + " needs a value"};
    return argv[++i];
  };
  auto is = [](std::string_view arg, std::string_view option) {
    return arg == option || (arg.size() > option.size() && arg.substr(0, option.size()) == option &&
                             arg[option.size()] == '=');
  };
  auto duration_of = [&](std::string_view option, std::string_view arg) {
    std::string v = value_of(option, arg);
    std::optional<std::chrono::milliseconds> d = ParseDuration(v);
    if (!d) {
      throw UsageError{std::string(option) + " wants a duration such as 500ms, 2s or 1m, not \"" +
                       v + "\""};
    }
    return *d;
  };
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.empty() || arg[0] != '-' || arg == "-") break;
    if (arg == "-h" || arg == "--help") return Parsed::kHelp;
    if (arg == "--version") return Parsed::kVersion;
    if (arg == "--mtls") {
      out->mtls = true;
    } else if (arg == "--json") {
      out->json = true;
    } else if (arg == "-v") {
      out->verbosity += 1;
    } else if (arg == "-vv") {
      out->verbosity += 2;
    } else if (arg == "--health") {
      out->health = true;
    } else if (arg == "--list") {
      out->list = true;
    } else if (is(arg, "--timeout")) {
      out->timeout = duration_of("--timeout", arg);
    } else if (is(arg, "--start-timeout")) {
      out->start_timeout = duration_of("--start-timeout", arg);
    } else if (is(arg, "--memory-limit")) {
      std::string v = value_of("--memory-limit", arg);
      std::optional<std::uint64_t> size = ParseSize(v);
      if (!size) {
        throw UsageError{"--memory-limit wants a size such as 256MiB, 1GiB or 1048576, not \"" +
                         v + "\""};
      }
      out->limits.memory_bytes = *size;
    } else if (is(arg, "--cpu-limit")) {
      std::string v = value_of("--cpu-limit", arg);
      std::optional<std::chrono::milliseconds> d = ParseDuration(v);
      if (!d) {
        throw UsageError{"--cpu-limit wants a duration such as 30s or 2m, not \"" + v + "\""};
      }
      out->limits.cpu_time = std::chrono::ceil<std::chrono::seconds>(*d);
    } else if (is(arg, "--max-processes")) {
      std::string v = value_of("--max-processes", arg);
      std::optional<std::int64_t> n = ParseCount(v);
      if (!n || *n > 1 << 20) {
        throw UsageError{"--max-processes wants a whole number from 1 to 1048576"};
      }
      out->limits.max_processes = static_cast<int>(*n);
    } else if (is(arg, "--max-message-size")) {
      std::string v = value_of("--max-message-size", arg);
      std::optional<std::uint64_t> size = v == "-1" ? std::optional<std::uint64_t>(0) : ParseSize(v);
      if (!size || *size > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        throw UsageError{"--max-message-size wants a size such as 16MiB or 1048576 (at most "
                         "2GiB less one byte), or -1 for no limit, not \"" + v + "\""};
      }
      out->max_message_size = v == "-1" ? -1 : static_cast<int>(*size);
    } else if (is(arg, "--sha256")) {
      out->sha256 = value_of("--sha256", arg);
      if (out->sha256.size() != 64 ||
          out->sha256.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        throw UsageError{"--sha256 wants 64 hexadecimal digits"};
      }
    } else if (is(arg, "--calls")) {
      out->calls_file = value_of("--calls", arg);
    } else if (is(arg, "--repeat") || is(arg, "--concurrency") || is(arg, "--processes")) {
      const std::string_view option = arg.substr(0, arg.find('='));
      std::string v = value_of(option, arg);
      std::optional<std::int64_t> n = ParseCount(v);
      if (!n) throw UsageError{std::string(option) + " wants a whole number of at least 1"};
      if (option == "--repeat") out->repeat = n;
      if (option == "--concurrency") out->concurrency = n;
      if (option == "--processes") {
        if (*n > 1024) throw UsageError{"--processes: at most 1024"};
        out->processes = n;
      }
    } else {
      throw UsageError{"unknown option " + std::string(arg)};
    }
  }
  if (i >= argc) throw UsageError{"no plug-in given"};
  out->plugin = argv[i++];
  std::vector<std::string_view> rest(argv + i, argv + argc);

  const int modes = out->health + out->list + out->calls_file.has_value() + out->repeat.has_value();
  if (modes > 1) throw UsageError{"--health, --list, --calls and --repeat exclude each other"};
  if ((out->concurrency || out->processes) && !out->repeat) {
    throw UsageError{"--concurrency and --processes belong to load mode (--repeat N)"};
  }
  auto misplaced = [](std::string_view s) {
    return UsageError{"option " + std::string(s) + " must come before the plug-in path"};
  };
  if (out->health || out->list || out->calls_file) {
    const size_t allowed = out->health ? 1 : 0;
    for (std::string_view r : rest) {
      if (LooksLikeOption(r)) throw misplaced(r);
    }
    if (rest.size() > allowed) {
      throw UsageError{std::string("unexpected argument \"") + std::string(rest[allowed]) +
                       "\" after the plug-in path"};
    }
    if (out->health && !rest.empty()) out->service = rest[0];
    return Parsed::kRun;
  }
  if (rest.empty()) throw UsageError{"no call name given"};
  if (!rest[0].empty() && rest[0][0] == '-') throw misplaced(rest[0]);  // "" is a name too
  out->name = rest[0];
  if (rest.size() > 1) {
    out->args = qova::any::MakeList();
    for (size_t k = 1; k < rest.size(); ++k) {
      qova::Result<qova::any::Variant> v = qova::jsontext::DecodeJSONValue(rest[k]);
      if (!v.ok()) {
        if (LooksLikeOption(rest[k])) throw misplaced(rest[k]);
        throw UsageError{"argument " + std::to_string(k) + " is not a JSON text (" +
                         v.error().message() + "); write a string as '\"" +
                         std::string(rest[k]) + "\"'"};
      }
      out->args->push_back(std::move(v.value()));
    }
  }
  return Parsed::kRun;
}

// ---- output ---------------------------------------------------------------------------------

std::mutex out_mu;       // stdout and stderr writes, whole lines at a time
bool bar_shown = false;  // load mode's progress bar stands on the terminal's line (out_mu)

void WriteOut(const std::string& text) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Whatever goes to standard error (the plug-in's output and records too) first clears a progress
// bar, which its next step draws again below, so that no line is written on the end of the bar.
void WriteErr(std::string_view text) {
  std::lock_guard<std::mutex> lock(out_mu);
  if (bar_shown) {
    std::fputs("\r\033[K", stderr);
    bar_shown = false;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void WriteBar(const std::string& bar) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::fwrite(bar.data(), 1, bar.size(), stderr);
  std::fflush(stderr);
  bar_shown = true;
}

// What the plug-in's program prints, relayed to standard error a whole line at a time, so that a
// line of its standard output and one of its standard error never run into each other (nor into
// a record or a message of qova-call's own). A line longer than kMaxLine is cut into pieces, each
// ending with a mark and the next beginning with one. A copy of the callback keeps its own
// unfinished line: the launcher copies it into each process it starts (a pool's processes each
// have their own), and calls each copy one chunk at a time. FlushRelays writes what is left.
constexpr size_t kMaxLine = 16 * 1024;
constexpr char kCutEnd[] = " [...]\n";
constexpr char kCutStart[] = "[...] ";

struct Unfinished {
  std::string text;
  bool continued = false;  // the text continues a line that was cut
};
std::mutex relays_mu;
std::vector<std::shared_ptr<Unfinished>> relays;  // every copy's unfinished line (relays_mu)

// Where to cut `piece` so that no UTF-8 character is split: before its last character when that
// one is incomplete (bytes that are not UTF-8 are left as they are).
size_t CharacterBoundary(std::string_view piece) {
  size_t lead = piece.size();
  while (lead > 0 && piece.size() - lead < 4 &&
         (static_cast<unsigned char>(piece[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead == 0) return piece.size();
  const unsigned char b = static_cast<unsigned char>(piece[lead - 1]);
  const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  const bool incomplete = length > 1 && lead - 1 + length > piece.size();
  return incomplete && lead - 1 > 0 ? lead - 1 : piece.size();
}

class LineRelay {
 public:
  void operator()(std::string_view data) {
    std::lock_guard<std::mutex> lock(relays_mu);
    if (pending_ == nullptr) {
      pending_ = std::make_shared<Unfinished>();
      relays.push_back(pending_);
    }
    Unfinished& u = *pending_;
    std::string out;
    while (!data.empty()) {
      const size_t room = kMaxLine - u.text.size();
      const size_t nl = data.substr(0, room).find('\n');
      if (nl != std::string_view::npos) {
        Emit(u, data.substr(0, nl + 1), &out);
        u.continued = false;
        data.remove_prefix(nl + 1);
      } else if (data.size() < room) {
        u.text.append(data);
        break;
      } else {
        // A full piece without a line feed: cut it before a character it would split.
        std::string piece = u.text;
        piece.append(data.substr(0, room));
        const size_t cut = CharacterBoundary(piece);
        u.text.clear();
        Emit(u, std::string_view(piece).substr(0, cut), &out);
        out.append(kCutEnd);
        u.continued = true;
        u.text.assign(piece, cut, std::string::npos);
        data.remove_prefix(room);
      }
    }
    if (!out.empty()) WriteErr(out);
  }

 private:
  // Appends `u`'s unfinished text and then `rest` as one line (or piece) to `out`.
  static void Emit(Unfinished& u, std::string_view rest, std::string* out) {
    if (u.continued) out->append(kCutStart);
    out->append(u.text);
    out->append(rest);
    u.text.clear();
  }

  std::shared_ptr<Unfinished> pending_;
};

// Writes the unfinished last lines, each with a line feed of its own.
void FlushRelays() {
  std::string out;
  {
    std::lock_guard<std::mutex> lock(relays_mu);
    for (const auto& u : relays) {
      if (u->text.empty()) continue;
      if (u->continued) out.append(kCutStart);
      out.append(u->text);
      out.push_back('\n');
      u->text.clear();
      u->continued = false;
    }
  }
  if (!out.empty()) WriteErr(out);
}

// The relayed log records' way to standard error.
class StderrOutput : public qova::logging::Output {
 public:
  bool Write(std::string_view data) override {
    WriteErr(data);
    return true;
  }
};

// A decoded JSON value's kind in JSON's words.
std::string JSONKindName(const qova::any::Variant& v) {
  switch (v.kind()) {
    case qova::any::Kind::kNull:
      return "null";
    case qova::any::Kind::kBool:
      return "a boolean";
    case qova::any::Kind::kText:
      return "a string";
    case qova::any::Kind::kList:
      return "an array";
    case qova::any::Kind::kPlainMap:
      return "an object";
    default:
      return "a number";
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  qova::jsontext::AppendJSONString(s, &out);
  return out;
}

// A response in a JSON line: embedded as it is when it is one line of JSON, re-encoded when it
// is JSON over several lines, else as a string.
std::string EmbedResponse(const std::string* bytes) {
  if (bytes == nullptr) return "null";
  qova::Result<qova::any::Variant> v = qova::jsontext::DecodeJSONValue(*bytes);
  if (v.ok()) {
    if (bytes->find_first_of("\r\n") == std::string::npos) return *bytes;
    qova::Result<std::string> text = qova::jsontext::EncodeJSON(v.value());
    if (text.ok()) return text.value();
  }
  return Quote(*bytes);
}

const char* CodeName(::grpc::StatusCode code) {
  switch (code) {
    case ::grpc::StatusCode::OK: return "OK";
    case ::grpc::StatusCode::CANCELLED: return "CANCELLED";
    case ::grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case ::grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case ::grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case ::grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case ::grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case ::grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case ::grpc::StatusCode::ABORTED: return "ABORTED";
    case ::grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case ::grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case ::grpc::StatusCode::INTERNAL: return "INTERNAL";
    case ::grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case ::grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case ::grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "UNKNOWN";
  }
}

std::string ErrorLine(const std::string& message, const std::string& code) {
  return "{\"error\":" + Quote(message) + ",\"code\":" + Quote(code) + "}\n";
}

// ---- interruption ---------------------------------------------------------------------------

// What a signal must shut down. The objects are never destroyed before the process ends.
std::mutex target_mu;
std::shared_ptr<qova::host::PluginProcess> target_plugin;
std::shared_ptr<qova::host::Pool> target_pool;
bool target_is_load = false;  // the pool runs a load, which reports what it did when stopped
std::atomic<bool> interrupted{false};
// A signal during a start cancels it; the start stops the plug-in's process group (a start
// script's own children too) before the signal thread goes on. `starts` counts the starts
// under way (under target_mu).
std::stop_source start_stop;
int starts = 0;
std::condition_variable starts_ended;
// Load mode: the signal that stopped the load (0 while it runs), and whether the callers are done.
std::atomic<int> load_stopped_by{0};
std::atomic<bool> load_callers_done{false};

// How long an interrupted load waits for its calls in flight before the pool is shut down, and
// how long the summary may take after that before qova-call leaves without it.
constexpr auto kLoadDrain = std::chrono::seconds(1);
constexpr auto kLoadReport = std::chrono::seconds(10);
// How long a signal waits for a start it cancelled to stop the plug-in.
constexpr auto kStartCancel = std::chrono::seconds(10);

// Counts a start under way for the signal thread.
class CountedStart {
 public:
  CountedStart() {
    std::lock_guard<std::mutex> lock(target_mu);
    ++starts;
  }
  ~CountedStart() {
    std::lock_guard<std::mutex> lock(target_mu);
    if (--starts == 0) starts_ended.notify_all();
  }
  CountedStart(const CountedStart&) = delete;
  CountedStart& operator=(const CountedStart&) = delete;
};

// Waits up to `d` for `done`, returning early when one more signal of `set` arrives.
void WaitOrSignal(const sigset_t& set, std::chrono::steady_clock::duration d,
                  const std::atomic<bool>* done) {
  const auto end = std::chrono::steady_clock::now() + d;
  while ((done == nullptr || !done->load()) && std::chrono::steady_clock::now() < end) {
    timespec step{0, 50 * 1000 * 1000};
    if (::sigtimedwait(&set, nullptr, &step) > 0) return;
  }
}

// SIGINT, SIGTERM and SIGHUP are blocked in every thread (the plug-in gets them unblocked) and
// taken here: the plug-in is shut down as at a normal end (a start under way is cancelled,
// which stops the plug-in's process group), then qova-call leaves. A load stops
// taking new calls, lets those in flight end (a second signal cuts that short), and its own
// thread prints the summary of what was done before leaving.
void StartSignalThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    std::shared_ptr<qova::host::PluginProcess> plugin;
    std::shared_ptr<qova::host::Pool> pool;
    bool load = false;
    {
      std::unique_lock<std::mutex> lock(target_mu);
      load = target_is_load;
      if (load) {
        load_stopped_by = sig;
      } else {
        interrupted = true;
        // A start under way is cancelled and stops its process group, within its kill grace.
        // Further signals stay pending meanwhile and change nothing: leaving early would leave
        // the start script's children behind.
        start_stop.request_stop();
        starts_ended.wait_for(lock, kStartCancel, [] { return starts == 0; });
      }
      plugin = target_plugin;
      pool = target_pool;
    }
    if (load) {
      WaitOrSignal(set, kLoadDrain, &load_callers_done);
      pool->Shutdown();
      WaitOrSignal(set, kLoadReport, nullptr);
    } else {
      if (pool) pool->Shutdown();
      if (plugin) (void)plugin->Shutdown();
    }
    FlushRelays();
    WriteErr(std::string("\nqova-call: interrupted (") + ::strsignal(sig) + ")\n");
    std::fflush(nullptr);
    ::_exit(128 + sig);
  }).detach();
}

// Once interrupted, the signal thread ends the process; other threads wait for it quietly.
void StopIfInterrupted() {
  if (interrupted) {
    while (true) ::pause();
  }
}

int Fail(const std::string& message) {
  StopIfInterrupted();
  WriteErr("qova-call: " + message + "\n");
  return 1;
}

// ---- calls ----------------------------------------------------------------------------------

struct CallOutcome {
  bool ok = false;
  std::string bytes;
  bool has_bytes = false;
  std::string type;
  std::string error;
  std::string code;
};

// One Exec over the plug-in's connection, with the call's deadline (the launcher's call option).
// A call that fails because the plug-in has ended says how it ended.
CallOutcome Call(qova::host::PluginProcess& plugin, qova::grpc::ClientGRPC& client,
                 const std::string& name, qova::any::List args,
                 std::optional<std::chrono::milliseconds> timeout) {
  CallOutcome out;
  qova::grpc::CallOptions options;
  options.timeout = timeout;
  ::grpc::Status status;
  auto r = client.ExecWithStatus(name, std::move(args), &status, options);
  if (r.ok() && r.value() != nullptr) {
    out.ok = true;
    out.has_bytes = r.value()->Bytes != nullptr;
    if (out.has_bytes) out.bytes = *r.value()->Bytes;
    out.type = r.value()->Type;
    return out;
  }
  out.error = r.ok() ? "the plugin gave no response" : r.error().message();
  // OK: the call was never made (its arguments have no JSON form).
  out.code = status.ok() ? "INVALID_ARGUMENT" : CodeName(status.error_code());
  const auto code = status.error_code();
  if (!status.ok() && code != ::grpc::StatusCode::UNKNOWN &&
      code != ::grpc::StatusCode::DEADLINE_EXCEEDED) {
    // A dead plug-in's socket fails the call at once; its exit may need a moment to be seen.
    // A limit is told as soon as the host decided to stop the plug-in for it.
    if (std::optional<qova::Error> size = plugin.MessageLimitError(status)) {
      out.error = size->message();
    } else if (std::string limit = plugin.exceeded_limit(); !limit.empty()) {
      out.error = limit;
    } else if (auto exit = plugin.WaitExit(std::chrono::milliseconds(500))) {
      out.error = exit->limit_message.empty()
                      ? "plugin exited: " + plugin.ExitDescription().value_or(exit->Describe())
                      : exit->limit_message;
    }
  }
  return out;
}

// The line(s) a call prints: `single` is the one-call form (response, then "type: ...").
std::string Render(const CallOutcome& c, bool json, bool single) {
  if (json) {
    if (!c.ok) return ErrorLine(c.error, c.code);
    return "{\"response\":" + EmbedResponse(c.has_bytes ? &c.bytes : nullptr) +
           ",\"type\":" + Quote(c.type) + "}\n";
  }
  if (!c.ok) return single ? std::string() : "error: " + c.error + "\n";
  if (single) return c.bytes + "\ntype: " + c.type + "\n";
  return c.bytes + "\n";
}

// Shuts the plug-in down; 0 when it ended with status 0, else 1 (with a message).
int Finish(qova::host::PluginProcess& plugin) {
  qova::Result<qova::host::ExitInfo> exit = plugin.Shutdown();
  StopIfInterrupted();
  FlushRelays();
  if (!exit.ok()) return Fail(exit.error().message());
  if (!exit->limit_message.empty()) return Fail(exit->limit_message);
  if (exit->signaled || exit->code != 0) {
    return Fail("plugin exited: " + plugin.ExitDescription().value_or(exit->Describe()));
  }
  return 0;
}

std::shared_ptr<qova::host::PluginProcess> StartPlugin(const qova::host::LaunchOptions& launch,
                                                       std::string* error) {
  CountedStart counted;  // until the plug-in is a target
  auto started = qova::host::PluginProcess::Start(launch, start_stop.get_token());
  if (!started.ok()) {
    *error = started.error().message();
    return nullptr;
  }
  std::shared_ptr<qova::host::PluginProcess> plugin = std::move(started.value());
  std::lock_guard<std::mutex> lock(target_mu);
  target_plugin = plugin;
  return plugin;
}

// Opens --calls' FILE, which must be a readable file (not a directory); throws UsageError.
void OpenCallsFile(const std::string& path, std::ifstream* file) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw UsageError{"--calls: cannot read " + path + ": " + std::strerror(errno)};
  }
  struct stat st;
  const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  if (directory) throw UsageError{"--calls: " + path + " is a directory, not a file of calls"};
  file->open(path);
  if (!*file) throw UsageError{"--calls: cannot read " + path + ": " + std::strerror(errno)};
}

// What is wrong with a --calls line, or "" when it is a call [NAME, ARG, ...].
std::string CallLineError(const qova::Result<qova::any::Variant>& call, int number) {
  const std::string at = "line " + std::to_string(number);
  if (!call.ok()) {
    return at + " is not a JSON array [NAME, ARG, ...] (" + call.error().message() + ")";
  }
  if (call->kind() != qova::any::Kind::kList || !call->list()) {
    return at + " is not a JSON array [NAME, ARG, ...] but " + JSONKindName(*call);
  }
  if (call->list()->empty()) return at + ": no call name (the array is empty)";
  const qova::any::Variant& name = (*call->list())[0];
  if (name.kind() != qova::any::Kind::kText) {
    return at + ": the call name must be a string, got " + JSONKindName(name);
  }
  return "";
}

int RunCalls(const CommandLine& cl, const qova::host::LaunchOptions& launch, std::istream& input) {
  std::istream* in = &input;
  std::string error;
  auto plugin = StartPlugin(launch, &error);
  if (!plugin) return Fail(error);
  qova::grpc::ClientGRPC client(qova::grpc::NewModelClient(plugin->channel()));
  bool failed = false;
  std::string line;
  for (int number = 1; std::getline(*in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    CallOutcome outcome;
    qova::Result<qova::any::Variant> call = qova::jsontext::DecodeJSONValue(line);
    if (std::string wrong = CallLineError(call, number); !wrong.empty()) {
      outcome.error = std::move(wrong);
      outcome.code = "INVALID_ARGUMENT";
    } else {
      const qova::any::ListStorage& items = *call->list();
      qova::any::List args;
      if (items.size() > 1) {
        args = qova::any::MakeList(items.begin() + 1, items.end());
      }
      outcome = Call(*plugin, client, std::string(items[0].text()), std::move(args), cl.timeout);
    }
    StopIfInterrupted();
    failed |= !outcome.ok;
    WriteOut(Render(outcome, cl.json, false));
  }
  int status = Finish(*plugin);
  return failed ? 1 : status;
}

int RunOne(const CommandLine& cl, const qova::host::LaunchOptions& launch) {
  std::string error;
  auto plugin = StartPlugin(launch, &error);
  if (!plugin) return Fail(error);
  qova::grpc::ClientGRPC client(qova::grpc::NewModelClient(plugin->channel()));
  CallOutcome outcome = Call(*plugin, client, cl.name, cl.args, cl.timeout);
  StopIfInterrupted();
  if (!outcome.ok && !cl.json) {
    (void)plugin->Shutdown();
    FlushRelays();
    return Fail(outcome.error);
  }
  WriteOut(Render(outcome, cl.json, true));
  int status = Finish(*plugin);
  return outcome.ok ? status : 1;
}

int RunHealth(const CommandLine& cl, const qova::host::LaunchOptions& launch) {
  std::string error;
  auto plugin = StartPlugin(launch, &error);
  if (!plugin) return Fail(error);
  auto stub = ::grpc::health::v1::Health::NewStub(plugin->channel());
  ::grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       cl.timeout.value_or(std::chrono::milliseconds(10000)));
  ::grpc::health::v1::HealthCheckRequest request;
  request.set_service(cl.service);
  ::grpc::health::v1::HealthCheckResponse response;
  ::grpc::Status status = stub->Check(&context, request, &response);
  StopIfInterrupted();
  int result = 0;
  if (!status.ok()) {
    if (cl.json) {
      WriteOut(ErrorLine(status.error_message(), CodeName(status.error_code())));
    } else {
      WriteErr("qova-call: health check: " + status.error_message() + " (" +
               CodeName(status.error_code()) + ")\n");
    }
    result = 1;
  } else {
    const std::string name =
        ::grpc::health::v1::HealthCheckResponse::ServingStatus_Name(response.status());
    WriteOut(cl.json ? "{\"status\":" + Quote(name) + "}\n" : name + "\n");
    if (response.status() != ::grpc::health::v1::HealthCheckResponse::SERVING) result = 1;
  }
  int finished = Finish(*plugin);
  return result != 0 ? result : finished;
}

int RunList(const CommandLine& cl, const qova::host::LaunchOptions& launch) {
  namespace refl = ::grpc::reflection::v1alpha;
  std::string error;
  auto plugin = StartPlugin(launch, &error);
  if (!plugin) return Fail(error);
  auto stub = refl::ServerReflection::NewStub(plugin->channel());
  ::grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       cl.timeout.value_or(std::chrono::milliseconds(10000)));
  auto stream = stub->ServerReflectionInfo(&context);
  refl::ServerReflectionRequest request;
  request.set_list_services("*");
  refl::ServerReflectionResponse response;
  std::vector<std::string> names;
  std::string failure;
  if (!stream->Write(request) || !stream->WritesDone() || !stream->Read(&response)) {
    failure = "no answer";
  } else if (response.has_error_response()) {
    failure = response.error_response().error_message();
  } else {
    for (const auto& s : response.list_services_response().service()) names.push_back(s.name());
  }
  while (stream->Read(&response)) {
  }
  ::grpc::Status status = stream->Finish();
  StopIfInterrupted();
  if (failure.empty() && !status.ok()) failure = status.error_message();
  if (!failure.empty()) {
    (void)plugin->Shutdown();
    FlushRelays();
    return Fail("reflection: " + failure);
  }
  std::string out;
  if (cl.json) {
    out = "{\"services\":[";
    for (size_t k = 0; k < names.size(); ++k) out += (k ? "," : "") + Quote(names[k]);
    out += "]}\n";
  } else {
    for (const auto& n : names) out += n + "\n";
  }
  WriteOut(out);
  return Finish(*plugin);
}

// ---- load mode ------------------------------------------------------------------------------

std::string Fixed1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Standard error's terminal width in columns (80 when it does not say).
size_t TerminalWidth() {
  winsize ws{};
  if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// The progress line, "[####....] 120/1000  3456.7 calls/s", within `columns - 1` characters so
// that it never wraps (a line that fills the last column may): the bar shrinks first, then goes,
// then the text is cut.
std::string ProgressBar(std::int64_t done, std::int64_t total, double qps, size_t columns) {
  const std::string text =
      std::to_string(done) + "/" + std::to_string(total) + "  " + Fixed1(qps) + " calls/s";
  const size_t room = columns > 1 ? columns - 1 : 1;
  constexpr size_t kMaxBar = 30, kMinBar = 5;
  if (room < text.size() + kMinBar + 3) return text.substr(0, room);
  const size_t width = std::min(kMaxBar, room - text.size() - 3);
  const size_t filled =
      total > 0 ? static_cast<size_t>(static_cast<double>(width) * static_cast<double>(done) /
                                      static_cast<double>(total))
                : 0;
  return "[" + std::string(std::min(filled, width), '#') +
         std::string(width - std::min(filled, width), '.') + "] " + text;
}

int RunLoad(const CommandLine& cl, const qova::host::LaunchOptions& launch) {
  const std::int64_t total = *cl.repeat;
  const std::int64_t callers = std::min(cl.concurrency.value_or(1), total);
  // A pool retries a start that fails until its restart budget is spent, which takes seconds;
  // a plug-in path that cannot be run at all is told at once, as a single call does.
  if (::access(launch.path.c_str(), X_OK) != 0) {
    return Fail("exec " + launch.path + ": " + std::strerror(errno));
  }
  qova::host::PoolOptions options;
  options.launch = launch;
  options.processes = static_cast<int>(cl.processes.value_or(1));
  // A restart is told as it happens: how the process ended, without the standard error lines
  // that follow it (the relayed records show those).
  options.on_state = [](const qova::host::StateEvent& e) {
    if (e.state != qova::host::ProcessState::kRestarting) return;
    WriteErr("qova-call: " + e.detail.substr(0, e.detail.find("; last standard error lines:")) +
             "; restarting it\n");
  };
  std::shared_ptr<qova::host::Pool> pool;
  std::string start_error;
  {
    CountedStart counted;  // until the pool is a target
    auto started = qova::host::Pool::Start(options, start_stop.get_token());
    if (started.ok()) {
      pool = std::move(started.value());
      std::lock_guard<std::mutex> lock(target_mu);
      target_pool = pool;
      target_is_load = true;
    } else {
      start_error = started.error().message();
    }
  }
  if (pool == nullptr) return Fail(start_error);
  if (interrupted) {  // a signal came while the pool was starting
    pool->Shutdown();
    StopIfInterrupted();
  }

  std::atomic<std::int64_t> next{0}, done{0};
  std::mutex errors_mu;
  std::vector<std::string> first_errors;  // a few distinct ones
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (std::int64_t c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      while (load_stopped_by.load() == 0 && next.fetch_add(1) < total) {
        auto r = pool->Exec(cl.name, cl.args);
        done.fetch_add(1);
        if (r.ok()) continue;
        std::lock_guard<std::mutex> lock(errors_mu);
        if (first_errors.size() < 3 && std::find(first_errors.begin(), first_errors.end(),
                                                 r.error().message()) == first_errors.end()) {
          first_errors.push_back(r.error().message());
        }
      }
    });
  }

  // A progress bar on a terminal only.
  std::atomic<bool> finished{false};
  std::thread progress;
  if (::isatty(2)) {
    progress = std::thread([&] {
      while (!finished.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::int64_t n = done.load();
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const std::string bar =
            ProgressBar(n, total, secs > 0 ? static_cast<double>(n) / secs : 0, TerminalWidth());
        if (!finished.load()) WriteBar("\r\033[K" + bar);
      }
      WriteErr("");  // clears the bar
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  load_callers_done = true;
  finished = true;
  if (progress.joinable()) progress.join();

  qova::host::PoolMetrics m = pool->Metrics();
  const double qps = secs > 0 ? static_cast<double>(m.calls) / secs : 0;
  // The restarts by cause: every cause in JSON, the ones that happened in text.
  std::string causes_json, causes_text;
  for (int c = 0; c < qova::host::kRestartCauses; ++c) {
    const std::uint64_t n = m.restarts_by_cause[static_cast<size_t>(c)];
    const std::string name = qova::host::RestartCauseName(static_cast<qova::host::RestartCause>(c));
    causes_json += (c ? "," : "") + Quote(name) + ":" + std::to_string(n);
    if (n > 0) causes_text += (causes_text.empty() ? "" : ", ") + name + " " + std::to_string(n);
  }
  std::string out;
  if (cl.json) {
    out = "{\"calls\":" + std::to_string(m.calls) + ",\"errors\":" + std::to_string(m.errors) +
          ",\"restarts\":" + std::to_string(m.restarts) + ",\"restarts_by_cause\":{" +
          causes_json + "},\"qps\":" + Fixed1(qps) +
          ",\"p50_us\":" + Fixed1(m.latency.p50.count()) + ",\"p90_us\":" + Fixed1(m.latency.p90.count()) +
          ",\"p99_us\":" + Fixed1(m.latency.p99.count()) + ",\"max_us\":" + Fixed1(m.latency.max.count()) +
          "}\n";
  } else {
    out = "calls:            " + std::to_string(m.calls) + "\n" +
          "errors:           " + std::to_string(m.errors) + "\n" +
          "restarts:         " + std::to_string(m.restarts) +
          (causes_text.empty() ? "" : " (" + causes_text + ")") + "\n" +
          "calls per second: " + Fixed1(qps) + "\n" +
          "latency:          p50 " + Fixed1(m.latency.p50.count()) + " us, p90 " +
          Fixed1(m.latency.p90.count()) + " us, p99 " + Fixed1(m.latency.p99.count()) + " us, max " +
          Fixed1(m.latency.max.count()) + " us\n";
  }
  WriteOut(out);
  for (const auto& e : first_errors) WriteErr("qova-call: a call failed: " + e + "\n");
  // The calls' errors may all name the crashes that spent the restart budget: say it was spent.
  if (std::optional<qova::Error> failed = pool->failure();
      failed && std::find(first_errors.begin(), first_errors.end(), failed->message()) ==
                    first_errors.end()) {
    WriteErr("qova-call: " + failed->message() + "\n");
  }
  pool->Shutdown();
  FlushRelays();
  if (const int sig = load_stopped_by.load()) {
    WriteErr(std::string("qova-call: interrupted (") + ::strsignal(sig) + ") after " +
             std::to_string(m.calls) + " of " + std::to_string(total) + " calls\n");
    return 128 + sig;
  }
  return m.errors > 0 ? 1 : 0;
}

int Run(int argc, char** argv) {
  CommandLine cl;
  std::ifstream calls_file;
  try {
    switch (ParseCommandLine(argc, argv, &cl)) {
      case Parsed::kHelp:
        WriteOut(kUsage);
        return 0;
      case Parsed::kVersion:
        WriteOut("qova-call " QOVA_VERSION "\n");
        return 0;
      case Parsed::kRun:
        break;
    }
    if (cl.calls_file && *cl.calls_file != "-") OpenCallsFile(*cl.calls_file, &calls_file);
  } catch (const UsageError& e) {
    WriteErr("qova-call: " + e.message + "\nTry 'qova-call --help' for more information.\n");
    return 2;
  }

  qova::host::LaunchOptions launch;
  launch.path = cl.plugin;
  launch.handshake = qova::grpc::Handshake;
  launch.auto_mtls = cl.mtls;
  launch.limits = cl.limits;
  launch.sha256 = cl.sha256;
  launch.max_message_size = cl.max_message_size;
  launch.max_message_size_setting = "--max-message-size";
  if (cl.timeout) launch.call_timeout = *cl.timeout;  // load mode's calls through the pool
  const qova::logging::Level level = cl.verbosity >= 2   ? qova::logging::Level::Trace
                                     : cl.verbosity == 1 ? qova::logging::Level::Info
                                                         : qova::logging::Level::Warn;
  launch.logger = std::make_shared<qova::logging::Logger>(level, std::make_shared<StderrOutput>());
  if (cl.start_timeout) launch.start_timeout = *cl.start_timeout;
  // What the model prints reaches standard error as it is, a whole line at a time.
  launch.on_stdout = LineRelay();
  launch.on_stderr = LineRelay();

  if (cl.health) return RunHealth(cl, launch);
  if (cl.list) return RunList(cl, launch);
  if (cl.calls_file) return RunCalls(cl, launch, calls_file.is_open() ? calls_file : std::cin);
  if (cl.repeat) return RunLoad(cl, launch);
  return RunOne(cl, launch);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  StartSignalThread();
  qova::grpc::SilenceLibraryLogging();
  int status = Run(argc, argv);
  std::fflush(nullptr);
  // gRPC's threads may still be winding down; leave without static destructors.
  ::_exit(status);
}
