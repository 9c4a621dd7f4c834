// Launching and talking to a plug-in executable from a C++ host.
//
// PluginProcess::Start runs the plug-in as a child process with the cookie variable and the
// caller's environment, reads and checks its handshake line, connects to the socket it names
// (under automatic mutual TLS when asked) and hands back a Model for the kind "model". The
// plug-in's standard-error records are relayed to a caller's Logger at their own level, and the
// standard-stream service's data to caller callbacks.
//
// The child gets SIGKILL when the host thread that started it dies (Linux parent-death signal),
// so a crashed host leaves no orphan. A reaper thread notices the child's exit at once; from then
// on calls through the Model fail with an error that names the exit status or signal.
//
// Thread-safety: every method may be called from any thread. Destroying a PluginProcess stops
// the plug-in (Shutdown, then kill after the stop time-out) and reaps it.
#ifndef QOVA_HOST_LAUNCHER_H_
#define QOVA_HOST_LAUNCHER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qova/any/error.h"
#include "qova/grpc/plugin.h"
#include "qova/logging/logger.h"

namespace qova::host {

struct LaunchOptions {
  // The executable and its arguments (argv[1..]).
  std::string path;
  std::vector<std::string> args;
  // Extra environment entries "NAME=value". They are added to the host's environment, or, when
  // inherit_environment is false, they are the whole environment (with the cookie).
  std::vector<std::string> env;
  bool inherit_environment = true;
  // Handshake settings; the cookie variable is set from them unless `env` already sets it.
  grpc::HandshakeSettings handshake;
  // Application protocol versions this host accepts, sent in PLUGIN_PROTOCOL_VERSIONS (unless
  // `env` sets that variable itself). Field 2 of the handshake line must be one of them.
  std::vector<std::int64_t> accepted_versions = {1};
  // Automatic mutual TLS: a client certificate is made in memory and sent in
  // PLUGIN_CLIENT_CERT; only the plug-in's certificate from the handshake line is trusted.
  bool auto_mtls = false;

  std::chrono::milliseconds start_timeout{10000};  // until the handshake line
  std::chrono::milliseconds stop_timeout{5000};    // from Shutdown until exit, then SIGKILL

  // The plug-in's standard-error JSON records, re-leveled by "@level"; other lines at Info.
  // Null: records are dropped (they still reach on_stderr_line and the tail kept for errors).
  std::shared_ptr<logging::Logger> logger;
  // Every raw line of the plug-in's standard error (without its line feed), before the relay.
  std::function<void(std::string_view line)> on_stderr_line;
  // When either is set, a StreamStdio call is kept open and its data handed over here.
  std::function<void(std::string_view data)> on_stdout;
  std::function<void(std::string_view data)> on_stderr;
};

// The parsed handshake line.
struct HandshakeLine {
  int core_version = 0;
  std::int64_t app_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string certificate;  // base64 DER without padding; empty without mTLS
};

// How the child ended.
struct ExitInfo {
  bool signaled = false;
  int code = 0;                  // exit status, or the signal number when signaled
  std::string Describe() const;  // "exit status 1", "killed by signal 9 (Killed)"
};

// Parses and checks a handshake line (without its line feed) against what the host accepts.
Result<HandshakeLine> ParseHandshakeLine(std::string_view line,
                                         const std::vector<std::int64_t>& accepted_versions,
                                         bool expect_certificate);

// The plug-in's certificate from field 6 (base64 DER without padding) as a PEM block.
Result<std::string> HandshakeCertificatePEM(std::string_view field);

class PluginProcess {
 public:
  // Starts the plug-in and connects. On failure the child has been stopped and reaped.
  static Result<std::unique_ptr<PluginProcess>> Start(LaunchOptions options);

  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t pid() const { return pid_; }
  const HandshakeLine& handshake() const { return line_; }
  // The connection to the plug-in's server (clear text or TLS as negotiated).
  std::shared_ptr<::grpc::Channel> channel() const { return channel_; }
  // A new channel to the same socket with the same credentials.
  std::shared_ptr<::grpc::Channel> NewChannel() const;

  // The client for `kind` from qova::grpc::PluginMap, wrapped so that calls fail fast with the
  // exit description once the plug-in has ended.
  Result<std::shared_ptr<grpc::Model>> Dispense(const std::string& kind = "model");

  // Calls the controller's Shutdown, waits for the exit up to the stop time-out, then kills.
  // Removes the socket file if the plug-in left it. Returns how the child ended.
  Result<ExitInfo> Shutdown();
  // Sends `signal` to the child (no-op once reaped).
  void Signal(int signal);
  // Waits up to `timeout` for the child to end; nullopt on time-out.
  std::optional<ExitInfo> WaitExit(std::chrono::milliseconds timeout);
  // How the child ended, or nullopt while it runs.
  std::optional<ExitInfo> exit_info() const;
  // The last lines of the plug-in's standard error.
  std::vector<std::string> StderrTail() const;

  // Not for callers; public for the Model wrapper.
  struct Shared;

 private:
  PluginProcess() = default;

  LaunchOptions options_;
  pid_t pid_ = -1;
  HandshakeLine line_;
  std::shared_ptr<::grpc::ChannelCredentials> credentials_;
  ::grpc::ChannelArguments channel_args_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
  std::mutex shutdown_mu_;
  bool shut_down_ = false;
};

}  // namespace qova::host

#endif  // QOVA_HOST_LAUNCHER_H_
