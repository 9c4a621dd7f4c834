// What a PluginProcess, its threads and the Models it dispensed (which may outlive it) share.
//
// Internal to the launcher.
#ifndef QOVA_HOST_INTERNAL_PROCESS_STATE_H_
#define QOVA_HOST_INTERNAL_PROCESS_STATE_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qova/host/launch_options.h"

namespace qova::host::internal {

struct ProcessState {
  static constexpr size_t kTailLines = 20;

  // Guards everything below.
  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;  // also the process group's id
  std::optional<ExitInfo> exit;
  std::vector<std::string> stdout_lines;  // lines on standard output, the handshake line first
  bool pipes_done = false;                // the standard streams' reader has ended
  std::deque<std::string> tail;           // the last lines of standard error
  bool shutdown_requested = false;        // the host called Shutdown while it ran
  bool killed_by_host = false;            // the launcher sent SIGTERM or SIGKILL
  int host_signal = 0;                    // the last signal the host sent through Signal
  bool start_cancelled = false;           // a stop was requested on Start's stop_token
  LimitKind limit = LimitKind::kNone;     // the limit the host stopped it for
  std::string limit_message;              // and that limit's text
  std::chrono::seconds cpu_limit{0};      // ProcessLimits::cpu_time

  std::optional<ExitInfo> Exit() {
    std::lock_guard<std::mutex> lock(mu);
    return exit;
  }
  void AddTail(std::string line) {
    std::lock_guard<std::mutex> lock(mu);
    tail.push_back(std::move(line));
    if (tail.size() > kTailLines) tail.pop_front();
  }
  // Waits up to `timeout` for the exit (for ever when negative).
  std::optional<ExitInfo> WaitExit(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu);
    auto done = [&] { return exit.has_value(); };
    if (timeout.count() < 0) {
      cv.wait(lock, done);
    } else {
      cv.wait_for(lock, timeout, done);
    }
    return exit;
  }
  // How the plug-in ended with its likely cause ("exit status 3", "killed by signal 6 (Aborted);
  // likely cause: the plugin crashed (see its standard error)"). Needs `exit` and mu held.
  std::string DescribeExitLocked() const;
  // Sends `signal` to the plug-in's process group while the plug-in itself has not been reaped
  // (until then the group's id cannot have been reused).
  void Signal(int signal);
  // Stops the plug-in's process group: SIGTERM, then SIGKILL after `grace`; waits for the
  // plug-in's exit and then (up to `grace` more) for the rest of its group.
  void Terminate(std::chrono::milliseconds grace);
};

}  // namespace qova::host::internal

#endif  // QOVA_HOST_INTERNAL_PROCESS_STATE_H_
