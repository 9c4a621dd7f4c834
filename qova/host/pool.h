// A supervised pool of processes of one plug-in.
//
// Pool::Start runs `processes` copies of one plug-in through PluginProcess and keeps them
// running: a process that ends (or stops answering its health check) is restarted after an
// exponential back-off, and a pool whose processes keep dying fails as a whole once its restart
// budget is spent. A call goes to the live process with the fewest calls in flight.
//
// Calls and failures:
//   - A call on a process that dies while the call is in flight fails at once with an error
//     that names the process (its index and pid) and how it ended. When the caller marks the
//     call safe to repeat (PoolCallOptions::repeatable) it is tried again on another live process
//     instead, up to one attempt per process.
//   - While no process is live (all of them restarting) a call waits for one, up to
//     PoolOptions::wait_for_process, then fails.
//   - Once the pool has failed, every call fails at once with the pool's error: how many
//     restarts it took, the last exit status and the last lines of that plug-in's standard
//     error. After Shutdown every call fails at once.
//   - A model's own error (the process stays alive) is returned unchanged and never repeated.
//
// Health: every health_interval each live process gets a grpc.health.v1.Health Check with
// health_timeout; after health_failures failed checks in a row it is killed (SIGKILL) and
// restarted like a crashed one. A stopped (SIGSTOP) or deadlocked process is found this way.
//
// Stalls: long before that, a process that seems stuck takes no new calls. It is stalled while
// its oldest call in flight has run longer than the stall threshold, while a call of its ended
// at its deadline without an answer and it has answered nothing since (a call or a health
// check; without health checks this lasts one second), or while its health check has gone
// unanswered longer than the threshold. The threshold is stall_factor times the p99 latency of
// the pool's answered calls, and at least stall_min. When every live process is stalled, calls
// go to the least loaded of them as before.
//
// Shutdown and a pool's failure cancel the starts under way (PluginProcess::Start's stop_token), so
// neither waits out a slow plug-in's start time-out.
//
// Supervision runs on one thread per process slot. The state callback is called on those
// threads (and on the thread that calls Shutdown), one call at a time; it must not call back
// into the pool's Shutdown or destructor.
//
// Metrics: counters and a fixed-size latency histogram per slot (a slot keeps its figures
// across restarts), summed for the totals. Recording a call takes no lock and no allocation.
//
// Thread-safety: Exec, Metrics and states may be called from any thread at any time; Shutdown
// too (once is enough, later calls wait for the first). The destructor calls Shutdown.
#ifndef QOVA_HOST_POOL_H_
#define QOVA_HOST_POOL_H_

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "qova/any/error.h"
#include "qova/host/launcher.h"
#include "qova/modelcall/plugin.h"

namespace qova::host {

enum class ProcessState {
  kStarting,    // a process is being started in this slot
  kReady,       // it answers calls
  kRestarting,  // it ended (or failed to start); waiting out the back-off
  kFailed,      // the pool has failed: nothing runs here any more
  kStopped,     // the pool was shut down
};
const char* ProcessStateName(ProcessState state);  // "starting", "ready", ...

// Why a slot restarted its process.
enum class RestartCause {
  kExited,        // it ended by itself (an exit status, a signal from outside)
  kStartFailed,   // a start attempt failed
  kHealthCheck,   // the pool killed it for missing its health checks
  kMemoryLimit,   // stopped for LaunchOptions::limits: memory_bytes,
  kCpuTimeLimit,  // cpu_time,
  kProcessLimit,  // max_processes
};
inline constexpr int kRestartCauses = 6;
// "exited", "start_failed", "health_check", "memory_limit", "cpu_time_limit", "process_limit".
const char* RestartCauseName(RestartCause cause);
using RestartCounts = std::array<std::uint64_t, kRestartCauses>;  // indexed by RestartCause

// One state change of one slot.
struct StateEvent {
  int slot = 0;  // 0 .. processes-1
  ProcessState state = ProcessState::kStarting;
  pid_t pid = -1;      // the process concerned, when there is one
  std::string detail;  // how it ended, why it failed to start, or the pool's error
  RestartCause cause = RestartCause::kExited;  // kRestarting: why
};

struct PoolOptions {
  // How each process is started. Its start_timeout also bounds each start attempt. Its logger
  // and output callbacks are shared by every process and may be called from several processes'
  // threads at once.
  LaunchOptions launch;
  int processes = 1;

  // Restart back-off: initial, doubled after each crash up to max, back to initial once a
  // process has run for backoff_reset without a crash.
  std::chrono::milliseconds backoff_initial{100};
  std::chrono::milliseconds backoff_max{30000};
  std::chrono::milliseconds backoff_reset{60000};
  // Crash-loop budget, over the whole pool: more than max_restarts restarts within
  // restart_window fail the pool.
  int max_restarts = 5;
  std::chrono::milliseconds restart_window{60000};

  // Health checks; an interval of zero turns them off.
  std::chrono::milliseconds health_interval{2000};
  std::chrono::milliseconds health_timeout{1000};
  int health_failures = 2;

  // How long a call waits for a live process while every process is restarting.
  std::chrono::milliseconds wait_for_process{10000};

  // Stall threshold (see Stalls above): stall_factor times the p99 latency of answered calls,
  // at least stall_min. A stall_factor of zero turns stall detection off.
  double stall_factor = 10;
  std::chrono::milliseconds stall_min{250};

  // Called on every state change (see the contract above). May be empty.
  std::function<void(const StateEvent&)> on_state;
};

// A pool's calls take the options every host-side model takes: `.timeout`, each attempt's
// deadline (unset: LaunchOptions::call_timeout; a call past it fails with DEADLINE_EXCEEDED and
// is not repeated, its process lives), and `.repeatable`, which lets a call whose process died
// under it be made again on another process.
using PoolCallOptions = modelcall::CallOptions;

// Microseconds, as a number: `m.latency.p99.count()`; a std::chrono duration all the same
// (duration_cast to any other unit).
using Micros = std::chrono::duration<double, std::micro>;

struct LatencySummary {
  Micros p50{0}, p90{0}, p99{0}, max{0};
};

struct SlotMetrics {
  int slot = 0;
  pid_t pid = -1;  // the current process, -1 when none runs
  ProcessState state = ProcessState::kStarting;
  // Finished attempts made on this slot (successes and errors): a repeated call counts on
  // every slot it tried, and once in PoolMetrics.
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t restarts = 0;
  RestartCounts restarts_by_cause{};
  // Its process is stalled and takes no new calls while the others can (see Stalls above).
  bool stalled = false;
  LatencySummary latency;
};

struct PoolMetrics {
  // Totals. calls and errors also count calls that reached no process (a failed pool, no
  // live process in time); a repeated call counts once.
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t restarts = 0;
  RestartCounts restarts_by_cause{};
  LatencySummary latency;  // of every finished call, from the caller's side
  std::vector<SlotMetrics> slots;
};

// A modelcall::ModelWithOptions, as a plug-in process's model is: a call's deadline is given the
// same way to both, `Exec(name, args, {.timeout = 500ms})` or modelcall::ExecWithOptions.
class Pool : public modelcall::ModelWithOptions {
 public:
  // Starts the processes and waits until each has made its first start and one of them is
  // ready, or the pool has failed (then the pool's error is returned and nothing is left
  // running). A process whose first start failed may still be restarting when it returns;
  // WaitAllReady waits for all of them.
  // A stop requested on `stop` cancels the start: the processes are shut down as by Shutdown
  // (their process groups stopped) and the error reads "plugin pool start was cancelled".
  static Result<std::unique_ptr<Pool>> Start(PoolOptions options, std::stop_token stop = {});

  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A call on the least-loaded live process (see the contract above).
  Result<std::unique_ptr<modelcall::Response>> Exec(const std::string& name, any::List args,
                                                    const modelcall::CallOptions& call) override;
  // modelcall::Model: a call that is not repeatable.
  Result<std::unique_ptr<modelcall::Response>> Exec(const std::string& name,
                                                    any::List args) override {
    return Exec(name, std::move(args), PoolCallOptions{});
  }

  // Stops every process (gracefully first, as PluginProcess::Shutdown does), ends the
  // supervision threads and removes what the processes left. Calls fail from then on.
  void Shutdown();

  PoolMetrics Metrics() const;
  // The pool's error once it has failed.
  std::optional<Error> failure() const;
  // The pids of the processes that are ready now, by slot (-1 for a slot without one).
  std::vector<pid_t> ReadyPids() const;
  // Waits until every slot has a ready process (true), the pool has failed or shut down
  // (false), or `timeout` has passed (false).
  bool WaitAllReady(std::chrono::milliseconds timeout) const;

 private:
  class Impl;  // qova/host/internal/pool_impl.h: the supervision, the slots and the figures

  explicit Pool(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace qova::host

#endif  // QOVA_HOST_POOL_H_
