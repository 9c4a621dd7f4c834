// qova-call's command line: the options and operands, read into a CommandLine.
//
// Usage() is the whole interface (it is what --help prints); README.md repeats it.
#ifndef QOVA_TOOLS_QOVA_CALL_COMMAND_LINE_H_
#define QOVA_TOOLS_QOVA_CALL_COMMAND_LINE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qova/any/variant.h"
#include "qova/host/launch_options.h"
#include "qova/host/limits.h"

namespace qova_call {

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
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);
// A whole number of at least 1; nullopt if bad.
std::optional<std::int64_t> ParseCount(std::string_view text);
// "256MiB", "1GiB", "512KiB", "1000" (bytes) -> bytes; nullopt if bad or zero.
std::optional<std::uint64_t> ParseSize(std::string_view text);

enum class Parsed { kRun, kHelp, kVersion };

// Fills `out` from argv; throws UsageError.
Parsed ParseCommandLine(int argc, char** argv, CommandLine* out);

// The text --help prints.
const char* Usage();

}  // namespace qova_call

#endif  // QOVA_TOOLS_QOVA_CALL_COMMAND_LINE_H_
