// Launching and talking to a plug-in executable from a C++ host.
//
// PluginProcess::Start runs the plug-in as a child process with the cookie variable and the
// caller's environment, reads and checks its handshake line, connects to the socket it names
// (under automatic mutual TLS when asked) and hands back a Model for the kind "model".
//
// Output: the plug-in's standard-error records are relayed to the caller's Logger at their own
// level and with their own time stamps. A StreamStdio call is always kept open, so a plug-in
// that prints is never blocked by its host: what its program prints goes to on_stdout and
// on_stderr when set, otherwise to the Logger as records whose "stream" says where it came from
// (and without a Logger into StderrTail). Lines on standard output after the handshake line are
// treated the same way.
//
// Life: every plug-in is forked from one launcher thread that lives as long as the host
// process, and leads a process group of its own. Its parent-death signal is SIGTERM, so a host
// that dies, from whatever thread it started the plug-in, gives the plug-in the chance to remove
// its socket and leave. The launcher stops a plug-in by signalling its whole group: SIGTERM
// first, SIGKILL after LaunchOptions::kill_grace. A reaper thread notices the child's exit at
// once; from then on calls through the Model fail with an error that names the exit status or
// signal and its likely cause.
//
// Thread-safety: every method may be called from any thread. Destroying a PluginProcess stops
// the plug-in (Shutdown, then the signals) and reaps it.
#ifndef QOVA_HOST_LAUNCHER_H_
#define QOVA_HOST_LAUNCHER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qova/any/error.h"
#include "qova/host/handshake.h"
#include "qova/host/launch_options.h"
#include "qova/host/limits.h"
#include "qova/logging/logger.h"
#include "qova/modelcall/grpc.h"
#include "qova/modelcall/plugin.h"

namespace qova::host {

namespace internal {
struct ProcessState;
class StdioStream;
struct Endpoint;
}  // namespace internal

class PluginProcess {
 public:
  // Starts the plug-in and connects. On failure the child's group has been stopped and the
  // child reaped. A stop requested on `stop` while Start waits for the handshake line or the
  // connection ends the attempt the same way, with the error "plugin start was cancelled".
  static Result<std::unique_ptr<PluginProcess>> Start(LaunchOptions options,
                                                      std::stop_token stop = {});

  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t pid() const { return pid_; }
  const HandshakeLine& handshake() const { return line_; }
  // The connection to the plug-in's server (clear text or TLS as negotiated).
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  // A new channel to the same socket with the same credentials and limits.
  std::shared_ptr<grpc::Channel> NewChannel() const;

  // For a host that calls through a client of its own: the error of a call that a message
  // size limit refused (`status` RESOURCE_EXHAUSTED with gRPC's limit text), naming whose limit
  // it is and how to raise it, as the dispensed Model gives it; nothing for any other status.
  std::optional<Error> MessageLimitError(const grpc::Status& status) const;

  // The client for `kind` from qova::modelcall::PluginMap, wrapped so that calls fail fast with
  // the exit description once the plug-in has ended. The model is a modelcall::ModelWithOptions
  // whose default time-out is LaunchOptions::call_timeout.
  Result<std::shared_ptr<modelcall::Model>> Dispense(const std::string& kind = "model");
  // The same model with its type kept: its Exec takes CallOptions without a cast.
  Result<std::shared_ptr<modelcall::ModelWithOptions>> DispenseWithOptions(
      const std::string& kind = "model");

  // Calls the controller's Shutdown and waits for the exit up to the stop time-out, then stops
  // the process group with signals. Returns once everything the plug-in sent has been handed
  // to the callbacks or the logger. Removes the socket file if the plug-in left it. Returns how
  // the child ended. From then on calls through the Model fail with "plugin was shut down by
  // the host (...)", or, for a plug-in that had already ended by itself, with how it ended.
  Result<ExitInfo> Shutdown();
  // Sends `signal` to the child's process group (no-op once the child is reaped). When it ends
  // the plug-in, calls say "likely cause: this host sent it".
  void Signal(int signal);
  // Waits up to `timeout` for the child to end; nullopt on time-out.
  std::optional<ExitInfo> WaitExit(std::chrono::milliseconds timeout);
  // How the child ended, or nullopt while it runs.
  std::optional<ExitInfo> exit_info() const;
  // The text of the limit the host stopped it for ("plugin exceeded its memory limit of ..."),
  // from the moment the host decided to (before the exit); "" when none.
  std::string exceeded_limit() const;
  // How the child ended with its likely cause, as the calls' errors say after "plugin exited: "
  // ("killed by signal 6 (Aborted); likely cause: the plugin crashed (see its standard error)");
  // nullopt while it runs.
  std::optional<std::string> ExitDescription() const;
  // The last lines of the plug-in's standard error.
  std::vector<std::string> StderrTail() const;

 private:
  PluginProcess() = default;
  // Stops the process group, waits for the output readers and removes a socket left behind.
  void Stop();
  // After the spawn: waits for the handshake line, checks it and connects to the socket it
  // names, within the start time-out.
  Status Connect(const std::stop_token& stop, const std::string& client_cert,
                 const std::string& client_key);

  LaunchOptions options_;
  pid_t pid_ = -1;
  HandshakeLine line_;
  std::shared_ptr<internal::Endpoint> endpoint_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<internal::ProcessState> state_;
  std::unique_ptr<internal::StdioStream> stdio_;
  std::vector<std::thread> threads_;
  std::mutex shutdown_mu_;
  bool shut_down_ = false;
};

}  // namespace qova::host

#endif  // QOVA_HOST_LAUNCHER_H_
