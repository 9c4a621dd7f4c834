// What a host asks of a plug-in's launch (LaunchOptions) and how the plug-in ended (ExitInfo):
// the launcher's vocabulary, apart from the launcher itself (qova/host/launcher.h) so that its
// parts can share it.
#ifndef QOVA_HOST_LAUNCH_OPTIONS_H_
#define QOVA_HOST_LAUNCH_OPTIONS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qova/host/limits.h"
#include "qova/logging/logger.h"
#include "qova/modelcall/grpc.h"

namespace qova::host {

// gRPC's own default limit on a received message.
inline constexpr int kDefaultMaxMessageSize = 4 * 1024 * 1024;

struct LaunchOptions {
  // The executable's path (not looked up in PATH) and its arguments (argv[1..]).
  std::string path;
  std::vector<std::string> args;
  // Extra environment entries "NAME=value". They are added to the host's environment, or, when
  // inherit_environment is false, they are the whole environment (with the cookie).
  std::vector<std::string> env;
  bool inherit_environment = true;
  // Handshake settings; the cookie variable is set from them unless `env` already sets it.
  // By default the model kind's.
  modelcall::HandshakeSettings handshake = modelcall::Handshake;
  // Application protocol versions this host accepts, sent in PLUGIN_PROTOCOL_VERSIONS (unless
  // `env` sets that variable itself). Field 2 of the handshake line must be one of them.
  std::vector<std::int64_t> accepted_versions = {1};
  // Automatic mutual TLS: a client certificate is made in memory and sent in
  // PLUGIN_CLIENT_CERT; only the plug-in's certificate from the handshake line is trusted.
  bool auto_mtls = false;
  // Limits on the plug-in's process group (qova/host/limits.h); by default none.
  ProcessLimits limits;
  // The executable's SHA-256 in hex; empty: not checked. The launcher hashes the file it opened
  // and runs that same open file (fexecve), so a file put in its place after the check never
  // runs; a mismatch starts nothing ("plugin checksum mismatch for PATH: expected ..., got ...").
  // The check covers the one file: not the dynamic loader or the shared libraries it loads, and
  // not a script's interpreter, so a script (a first line "#!") is refused unless
  // sha256_allow_interpreter is set.
  std::string sha256;
  bool sha256_allow_interpreter = false;

  std::chrono::milliseconds start_timeout{10000};  // until the handshake line
  std::chrono::milliseconds stop_timeout{5000};    // from Shutdown until exit, then SIGTERM
  std::chrono::milliseconds kill_grace{2000};      // from SIGTERM until SIGKILL
  // The default time-out of each call through a dispensed Model (modelcall::CallOptions::timeout
  // overrides it per call); zero: no deadline.
  std::chrono::milliseconds call_timeout{0};
  // The largest message this host sends or receives, in bytes (negative: no limit). It is also
  // the plug-in's limit on the requests it receives: the launcher passes it in the environment
  // variable modelcall::kMaxMessageSizeVariable ("QOVA_MAX_MESSAGE_SIZE"). A call past a limit
  // fails with an error that names whose limit it is and how to raise it.
  int max_message_size = kDefaultMaxMessageSize;
  // How those errors name the setting that raises the limit ("--max-message-size" for a
  // command-line host).
  std::string max_message_size_setting = "LaunchOptions::max_message_size";

  // The plug-in's standard-error JSON records, re-leveled by "@level"; other lines at Info.
  // Also receives the program's output when on_stdout / on_stderr are unset. Null: records are
  // dropped (they still reach on_stderr_line and the tail kept for errors).
  std::shared_ptr<logging::Logger> logger;
  // Every raw line of the plug-in's standard error (without its line feed), before the relay.
  std::function<void(std::string_view line)> on_stderr_line;
  // What the plug-in's program prints to standard output / standard error, as it arrives.
  std::function<void(std::string_view data)> on_stdout;
  std::function<void(std::string_view data)> on_stderr;
};

// How the child ended.
struct ExitInfo {
  bool signaled = false;
  int code = 0;  // exit status, or the signal number when signaled
  // The limit the host stopped it for (LaunchOptions::limits), and its text: "plugin exceeded
  // its memory limit of 256 MiB (resident 261 MiB)", "plugin exceeded its CPU time limit of 30 s".
  LimitKind limit = LimitKind::kNone;
  std::string limit_message = {};
  std::string Describe() const;  // "exit status 1", "killed by signal 9 (Killed)"
  // The likely cause of a signal ("" for an exit status), given whether the launcher itself
  // sent SIGTERM or SIGKILL.
  std::string LikelyCause(bool killed_by_host) const;
};

}  // namespace qova::host

#endif  // QOVA_HOST_LAUNCH_OPTIONS_H_
