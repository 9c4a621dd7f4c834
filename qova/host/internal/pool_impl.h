// The pool's state and supervision behind Pool (qova/host/pool.h), which forwards to it.
//
// Internal to the pool.
#ifndef QOVA_HOST_INTERNAL_POOL_IMPL_H_
#define QOVA_HOST_INTERNAL_POOL_IMPL_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "qova/any/error.h"
#include "qova/host/internal/latency_histogram.h"
#include "qova/host/pool.h"

namespace qova::host {

class Pool::Impl {
 public:
  // Pool's public operations, as Pool documents them.
  static Result<std::unique_ptr<Impl>> Start(PoolOptions options, std::stop_token stop);
  Result<std::unique_ptr<modelcall::Response>> Exec(const std::string& name, any::List args,
                                                    const modelcall::CallOptions& call);
  void Shutdown();
  PoolMetrics Metrics() const;
  std::optional<Error> failure() const;
  std::vector<pid_t> ReadyPids() const;
  bool WaitAllReady(std::chrono::milliseconds timeout) const;

 private:
  struct Instance;
  struct Slot;

  // How one process of a slot ended: what happened (for the restart's report) and why, and
  // since when it was up; `stopped` when the pool stopped while it was being made ready.
  struct Attempt {
    std::string what;
    RestartCause cause = RestartCause::kStartFailed;
    std::optional<std::chrono::steady_clock::time_point> up_since;
    bool stopped = false;
  };

  explicit Impl(PoolOptions options);
  // A slot's thread: starts its process, watches it, restarts it after a back-off, until the
  // pool stops or fails.
  void Supervise(int index);
  // One process of slot `index` from its start to its end (`last_pid`: its pid, once it has one).
  Attempt RunProcess(int index, pid_t* last_pid);
  // Waits for `instance` to exit, checking its health meanwhile; how it ended ("" when the pool
  // stops first).
  std::string Watch(Instance& instance, const std::string& name, RestartCause* cause);
  // Takes an ended process out of its slot and reaps it; its last standard error lines go to
  // `what`.
  void Retire(Slot& slot, const std::shared_ptr<Instance>& instance, std::string* what);
  // After an attempt: counts the restart and waits out the back-off (true), or stops every
  // process when the budget is spent, or the pool is stopping (false).
  bool Restart(int index, const Attempt& attempt, pid_t last_pid,
               std::chrono::milliseconds* backoff);
  // Counts a crash of `slot` against the budget; fails the pool when it is spent. Returns false
  // when the pool has failed or is stopping. Called with mu_ held.
  bool CountRestart(Slot& slot, const std::string& what, RestartCause cause,
                    std::unique_lock<std::mutex>& lock);
  void Fail(std::string message, std::unique_lock<std::mutex>& lock);
  void Emit(int slot, ProcessState state, pid_t pid, const std::string& detail,
            RestartCause cause = RestartCause::kExited);
  // The least-loaded ready instance not in `tried`, its in-flight count already raised;
  // waits up to wait_for_process for one.
  Result<std::shared_ptr<Instance>> Pick(const std::vector<std::shared_ptr<Instance>>& tried);
  bool HealthCheck(Instance& instance);
  // Whether `instance` is stalled now; `threshold` in steady-clock nanoseconds.
  bool Stalled(const Instance& instance, std::int64_t now, std::int64_t threshold) const;
  // The current stall threshold in nanoseconds (0: detection off), recomputed now and then.
  // Called with mu_ held.
  std::int64_t StallThreshold(std::int64_t now) const;

  const PoolOptions options_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::thread> threads_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::optional<Error> failure_;
  std::deque<std::chrono::steady_clock::time_point> restarts_;  // within the window
  std::uint64_t rotor_ = 0;  // spreads ties between equally loaded processes
  std::stop_source stop_;    // cancels the starts under way on Shutdown or failure

  std::mutex emit_mu_;  // one state callback at a time
  std::mutex shutdown_mu_;
  bool shut_down_ = false;

  LatencyHistogram total_latency_;
  LatencyHistogram answered_latency_;  // of the attempts a process answered: the normal latency
  mutable std::int64_t stall_threshold_ = 0;  // mu_
  mutable std::int64_t stall_computed_ = 0;   // when it was last computed (mu_)
  std::atomic<std::uint64_t> calls_{0}, errors_{0}, in_flight_{0};
};

}  // namespace qova::host

#endif  // QOVA_HOST_INTERNAL_POOL_IMPL_H_
