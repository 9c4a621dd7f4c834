/*
 * Turns argv into a CommandLine, or throws a UsageError with the text to show. The words are read
 * once from left to right: each option is offered to Flag, Limit and Mode until one claims it, the
 * first word that is no option is the plug-in path, and the rest are read as the chosen mode
 * demands. All of this shares the cursor i_, which an option with a separate value also moves. The
 * number parsers return nullopt instead of throwing, so that the option can word the message.
 * Fields are filled along the way, so a throw can leave the CommandLine partly set.
 */
#include "tools/qova_call/command_line.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "qova/jsontext/json.h"

namespace qova_call {
namespace {

// A raw string: a closing parenthesis directly followed by a double quote would end it early. The
// options are listed by hand, so one added to Flag, Limit or Mode has to be added here too.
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

bool LooksLikeOption(std::string_view s) {
  // Negative numbers are operands, not options: "-2.5" and "-.5" give false, "-v" and "--json"
  // true, and a lone "-" false. The cast is needed because isdigit is undefined for negative char
  // values.
  return s.size() > 1 && s[0] == '-' && !std::isdigit(static_cast<unsigned char>(s[1])) &&
         s[1] != '.';
}

// Whether `arg` is `option`, alone or as "--opt=value".
bool Is(std::string_view arg, std::string_view option) {
  // The length test keeps the index in range, and the '=' test rejects longer names: "--calls=f"
  // is --calls, "--callsign" is not. "--calls=" matches too, with an empty value.
  return arg == option || (arg.size() > option.size() && arg.substr(0, option.size()) == option &&
                           arg[option.size()] == '=');
}

// Returns the error instead of throwing it, so that the `throw` stays visible where control
// leaves.
UsageError Misplaced(std::string_view s) {
  return UsageError{"option " + std::string(s) + " must come before the plug-in path"};
}

// Reads argv from argv[1]: the options up to the plug-in path, then the operands.
class Parser {
 public:
  // Keeps the pointers without copying, so argv and *out must outlive the parser.
  Parser(int argc, char** argv, CommandLine* out) : argc_(argc), argv_(argv), out_(out) {}

  Parsed Parse() {
    // On entry to the body i_ is at the option itself; ValueOf may move it on to a separate value,
    // and the increment then steps past both.
    for (; i_ < argc_; ++i_) {
      std::string_view arg = argv_[i_];
      if (arg == "--") {
        // Steps over the "--" itself, so that the next word is the plug-in path even if it starts
        // with a dash.
        ++i_;
        break;
      }
      // An empty word or a lone "-" ends the options as a plain word does, and is taken as the
      // plug-in path.
      if (arg.empty() || arg[0] != '-' || arg == "-") break;
      // Help and version return at once: no plug-in is needed and later words aren't looked at,
      // though a bad option before them has already thrown.
      if (arg == "-h" || arg == "--help") return Parsed::kHelp;
      if (arg == "--version") return Parsed::kVersion;
      // Each matcher returns false without moving i_ when the word isn't its own, so the order of
      // the three doesn't matter.
      if (!Flag(arg) && !Limit(arg) && !Mode(arg)) {
        throw UsageError{"unknown option " + std::string(arg)};
      }
    }
    if (i_ >= argc_) throw UsageError{"no plug-in given"};
    out_->plugin = argv_[i_++];
    // Comes before the operands, because how they are read depends on there being a single mode.
    CheckModes();
    std::vector<std::string_view> rest(argv_ + i_, argv_ + argc_);
    // --repeat isn't in this list: load mode makes a model call and needs NAME and ARGs like a
    // single call.
    if (out_->health || out_->list || out_->calls_file) {
      ServiceOperand(rest);
    } else {
      CallOperands(rest);
    }
    return Parsed::kRun;
  }

 private:
  // "--opt=value" or "--opt value".
  std::string ValueOf(std::string_view option, std::string_view arg) {
    // Callers have matched arg with Is or cut the option out of it, so a longer arg has its '='
    // right here: "--timeout=2s" gives "2s".
    if (arg.size() > option.size() && arg[option.size()] == '=') {
      return std::string(arg.substr(option.size() + 1));
    }
    if (i_ + 1 >= argc_) throw UsageError{std::string(option) + " needs a value"};
    // Takes the next word whatever it looks like, which is what makes "--calls -" and
    // "--max-message-size -1" work. Moving i_ keeps Parse from reading the value as an option.
    return argv_[++i_];
  }

  std::chrono::milliseconds DurationOf(std::string_view option, std::string_view arg) {
    std::string v = ValueOf(option, arg);
    std::optional<std::chrono::milliseconds> d = ParseDuration(v);
    if (!d) {
      throw UsageError{std::string(option) + " wants a duration such as 500ms, 2s or 1m, not \"" +
                       v + "\""};
    }
    return *d;
  }

  // Options without a value, and the calls' time limits.
  bool Flag(std::string_view arg) {
    if (arg == "--mtls") {
      out_->mtls = true;
    } else if (arg == "--json") {
      out_->json = true;
    } else if (arg == "-v") {
      // Adds up instead of setting a level, so "-v -v" equals "-vv".
      out_->verbosity += 1;
    } else if (arg == "-vv") {
      out_->verbosity += 2;
    } else if (arg == "--health") {
      out_->health = true;
    } else if (arg == "--list") {
      out_->list = true;
    } else if (Is(arg, "--timeout")) {
      out_->timeout = DurationOf("--timeout", arg);
    } else if (Is(arg, "--start-timeout")) {
      out_->start_timeout = DurationOf("--start-timeout", arg);
    } else {
      return false;
    }
    return true;
  }

  // What the plug-in may use and run as: its limits, message size and checksum.
  bool Limit(std::string_view arg) {
    if (Is(arg, "--memory-limit")) {
      std::string v = ValueOf("--memory-limit", arg);
      std::optional<std::uint64_t> size = ParseSize(v);
      if (!size) {
        throw UsageError{"--memory-limit wants a size such as 256MiB, 1GiB or 1048576, not \"" + v +
                         "\""};
      }
      out_->limits.memory_bytes = *size;
    } else if (Is(arg, "--cpu-limit")) {
      std::string v = ValueOf("--cpu-limit", arg);
      std::optional<std::chrono::milliseconds> d = ParseDuration(v);
      if (!d) {
        throw UsageError{"--cpu-limit wants a duration such as 30s or 2m, not \"" + v + "\""};
      }
      // Rounds up to whole seconds: 1500ms becomes 2 s and 200ms becomes 1 s, where truncation
      // would give a limit of 0.
      out_->limits.cpu_time = std::chrono::ceil<std::chrono::seconds>(*d);
    } else if (Is(arg, "--max-processes")) {
      std::string v = ValueOf("--max-processes", arg);
      std::optional<std::int64_t> n = ParseCount(v);
      // The shift binds tighter than the comparison, so the bound is 1048576; it also keeps the
      // cast to int below in range.
      if (!n || *n > 1 << 20) {
        throw UsageError{"--max-processes wants a whole number from 1 to 1048576"};
      }
      out_->limits.max_processes = static_cast<int>(*n);
    } else if (Is(arg, "--max-message-size")) {
      std::string v = ValueOf("--max-message-size", arg);
      // ParseSize refuses both a sign and zero, so "-1" gets a 0 of its own to pass the range
      // check below. A typed "0" is still an error.
      std::optional<std::uint64_t> size =
          v == "-1" ? std::optional<std::uint64_t>(0) : ParseSize(v);
      // The field is an int, which sets the bound: 2147483647 passes, 2GiB (2147483648) doesn't.
      if (!size || *size > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        throw UsageError{
            "--max-message-size wants a size such as 16MiB or 1048576 (at most "
            "2GiB less one byte), or -1 for no limit, not \"" +
            v + "\""};
      }
      // Goes by the text again, since the 0 above was a placeholder and what is stored for no
      // limit is -1.
      out_->max_message_size = v == "-1" ? -1 : static_cast<int>(*size);
    } else if (Is(arg, "--sha256")) {
      out_->sha256 = ValueOf("--sha256", arg);
      // The length and the alphabet are both checked; upper and lower case pass, and the text is
      // stored as typed.
      if (out_->sha256.size() != 64 ||
          out_->sha256.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        throw UsageError{"--sha256 wants 64 hexadecimal digits"};
      }
    } else {
      return false;
    }
    return true;
  }

  // The modes' own options: --calls and load mode's counts.
  bool Mode(std::string_view arg) {
    if (Is(arg, "--calls")) {
      out_->calls_file = ValueOf("--calls", arg);
    } else if (Is(arg, "--repeat") || Is(arg, "--concurrency") || Is(arg, "--processes")) {
      // Without an '=' find gives npos and substr takes the whole word, so "--repeat=5" and
      // "--repeat" both give "--repeat". ValueOf and the messages need this bare name.
      const std::string_view option = arg.substr(0, arg.find('='));
      std::string v = ValueOf(option, arg);
      std::optional<std::int64_t> n = ParseCount(v);
      if (!n) throw UsageError{std::string(option) + " wants a whole number of at least 1"};
      if (option == "--repeat") out_->repeat = n;
      if (option == "--concurrency") out_->concurrency = n;
      if (option == "--processes") {
        // The bound applies to processes alone; --repeat and --concurrency have no upper bound
        // here beyond the 64-bit range.
        if (*n > 1024) throw UsageError{"--processes: at most 1024"};
        out_->processes = n;
      }
    } else {
      return false;
    }
    return true;
  }

  void CheckModes() const {
    // Each term counts as 0 or 1, so "--health --calls f" gives 2 and is refused. A total of 0 is
    // the plain single call.
    const int modes =
        out_->health + out_->list + out_->calls_file.has_value() + out_->repeat.has_value();
    if (modes > 1) throw UsageError{"--health, --list, --calls and --repeat exclude each other"};
    // Works because unset counts stay empty optionals: a default stored at parse time would look
    // like an option given.
    if ((out_->concurrency || out_->processes) && !out_->repeat) {
      throw UsageError{"--concurrency and --processes belong to load mode (--repeat N)"};
    }
  }

  // --health [SERVICE], --list and --calls: at most the service after the plug-in path.
  void ServiceOperand(const std::vector<std::string_view>& rest) const {
    // Also the index of the first operand too many: rest[1] with --health, rest[0] with --list or
    // --calls.
    const size_t allowed = out_->health ? 1 : 0;
    // Runs before the count check, so that "--list p --json" is told that --json is misplaced, not
    // that it is an unexpected argument.
    for (std::string_view r : rest) {
      if (LooksLikeOption(r)) throw Misplaced(r);
    }
    if (rest.size() > allowed) {
      throw UsageError{std::string("unexpected argument \"") + std::string(rest[allowed]) +
                       "\" after the plug-in path"};
    }
    if (out_->health && !rest.empty()) out_->service = rest[0];
  }

  // NAME [ARG ...], each ARG a JSON text.
  void CallOperands(const std::vector<std::string_view>& rest) const {
    if (rest.empty()) throw UsageError{"no call name given"};
    // Stricter than LooksLikeOption: a name can't begin with a dash at all, so "-1" is refused
    // here although it is fine as an ARG. The emptiness test guards the index.
    if (!rest[0].empty() && rest[0][0] == '-') throw Misplaced(rest[0]);  // "" is a name too
    out_->name = rest[0];
    // Leaves args null when there is no ARG, which differs from the empty list made below.
    if (rest.size() <= 1) return;
    out_->args = qova::any::MakeList();
    for (size_t k = 1; k < rest.size(); ++k) {
      // Decoding comes first, so "-2.5" is taken as a number. Just a word that fails to decode is
      // then examined as a possible misplaced option.
      qova::Result<qova::any::Variant> v = qova::jsontext::DecodeJSONValue(rest[k]);
      if (!v.ok()) {
        if (LooksLikeOption(rest[k])) throw Misplaced(rest[k]);
        // k counts from 1 because rest[0] is the name. A bare a as first ARG is answered with the
        // hint to write '"a"'.
        throw UsageError{"argument " + std::to_string(k) + " is not a JSON text (" +
                         v.error().message() + "); write a string as '\"" + std::string(rest[k]) +
                         "\"'"};
      }
      out_->args->push_back(std::move(v.value()));
    }
  }

  int argc_;
  char** argv_;
  // The const methods above still fill the CommandLine: const covers this pointer, not what it
  // points to.
  CommandLine* out_;
  // The word being read; starts at 1 to pass over the program's name.
  int i_ = 1;
};

}  // namespace

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  // Splits the number from its unit at the first character that is neither a digit nor a point. A
  // sign is no part of the number, so "-2s" has its unit at 0 and is refused, as is "500" with no
  // unit at all.
  size_t unit = text.find_first_not_of("0123456789.");
  if (unit == 0 || unit == std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + unit, value);
  // Requires the whole number part to be used: in "1.2.3s" from_chars stops at the second point.
  // Zero is refused as well.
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
  // Bounds the value before the cast, since converting a double that doesn't fit in 64 bits is
  // undefined.
  if (ms > 1e12) return std::nullopt;
  // Rounds up, so that a positive duration never becomes 0: 0.2ms gives 1 ms, and 1.5m gives
  // exactly 90000 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(ms)));
}

std::optional<std::int64_t> ParseCount(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflow arrives through ec and trailing text through end, so "12x" is refused. "-3" parses as
  // a number and falls to the v < 1 test.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 1) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::uint64_t> ParseSize(std::string_view text) {
  std::uint64_t value = 0;
  // Being unsigned, the parse accepts no minus sign. It stops at the first non-digit, and end
  // marks where the unit begins.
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
    // Units are powers of 1024 and case-sensitive: "mib" and "MB" are refused, while "B" and no
    // unit leave the number as it is.
    shift = 40;
  } else if (!unit.empty() && unit != "B") {
    return std::nullopt;
  }
  // The right side is the largest value whose shift still fits in 64 bits; beyond it, high bits
  // would be lost and a huge size would turn into a small one. 256MiB passes and gives 256 << 20 =
  // 268435456.
  if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
  return value << shift;
}

// UsageError passes through to the caller. On kHelp and kVersion *out holds just the options read
// before that word, and no plug-in path.
Parsed ParseCommandLine(int argc, char** argv, CommandLine* out) {
  return Parser(argc, argv, out).Parse();
}

const char* Usage() { return kUsage; }

}  // namespace qova_call
