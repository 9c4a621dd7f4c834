/*
 * Keeps a fixed number of plug-in processes running and spreads calls over them. One thread per
 * slot takes each process through RunProcess, Watch, Retire and Restart, and publishes the live
 * Instance in its slot under mu_. Exec picks a published instance, calls its model and may go on
 * to another process when one dies during the call; its figures are relaxed atomics, so it needs
 * mu_ only while picking. Once failure_ or stopping_ is set, supervisors and waiting callers give
 * up. Shutdown sets stopping_ before it cancels starts, then stops the processes and joins the
 * threads.
 */
#include "qova/host/pool.h"

#include <signal.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "grpc/health/v1/health.grpc.pb.h"
#include "qova/host/internal/pool_impl.h"
#include "qova/modelcall/grpc.h"

namespace qova::host {

namespace {

using Clock = std::chrono::steady_clock;

// How many of a dead process's last standard-error lines go into its description.
constexpr size_t kTailInError = 5;

std::string Ms(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// An exit that no resource limit explains counts as kExited, whatever its exit code or signal.
RestartCause RestartCauseOf(const ExitInfo& exit) {
  switch (exit.limit) {
    case LimitKind::kMemory:
      return RestartCause::kMemoryLimit;
    case LimitKind::kCpuTime:
      return RestartCause::kCpuTimeLimit;
    case LimitKind::kProcesses:
      return RestartCause::kProcessLimit;
    case LimitKind::kNone:
      break;
  }
  return RestartCause::kExited;
}

// Steady-clock nanoseconds; never 0, which the stall fields use for "none".
std::int64_t NowNs() {
  // Setting the lowest bit shifts the time by at most 1 ns: 1000 becomes 1001 and 1001 stays as it
  // is.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
             .count() |
         1;
}

// How long a call that ended unanswered keeps a process stalled when no health check can clear
// it, and how often the stall threshold is recomputed.
constexpr std::int64_t kUnansweredHoldNs = 1'000'000'000;
// A recomputation walks the whole latency histogram while mu_ is held, so picks within 100 ms of
// the last one reuse its result.
constexpr std::int64_t kThresholdRefreshNs = 100'000'000;

}  // namespace

// ---- LatencyHistogram --------------------------------------------------------------------

int LatencyHistogram::BucketOf(std::uint64_t ns) {
  // Small values get a bucket each. Above them every power of two is split into 2^kSubBits equal
  // buckets, so bucket width grows with the value. If kSubBits were 3 and kLinear 16, 100 ns would
  // have exponent 6 and sub-bucket (100 >> 3) & 7 = 4, giving bucket 16 + 2 * 8 + 4 = 36.
  if (ns < static_cast<std::uint64_t>(kLinear)) return static_cast<int>(ns);
  const int exponent = std::bit_width(ns) - 1;  // >= kSubBits + 1
  // Everything from 2^kMaxExponent ns up shares the last bucket, which keeps the index in range.
  if (exponent >= kMaxExponent) return kBuckets - 1;
  const int sub = static_cast<int>((ns >> (exponent - kSubBits)) & ((1u << kSubBits) - 1));
  return kLinear + (exponent - kSubBits - 1) * (1 << kSubBits) + sub;
}

// Undoes BucketOf to find the upper edge of a bucket. With the same example sizes, bucket 36 gives
// exponent 6, sub-bucket 4 and width 8, so the edge is (8 + 4) * 8 + 7 = 103 and the bucket covers
// 96 to 103 ns.
std::uint64_t LatencyHistogram::UpperBound(int bucket) {
  if (bucket < kLinear) return static_cast<std::uint64_t>(bucket);
  const int exponent = (bucket - kLinear) / (1 << kSubBits) + kSubBits + 1;
  const std::uint64_t sub = static_cast<std::uint64_t>((bucket - kLinear) % (1 << kSubBits));
  const std::uint64_t width = std::uint64_t{1} << (exponent - kSubBits);
  return (((std::uint64_t{1} << kSubBits) + sub) * width) + width - 1;
}

void LatencyHistogram::Record(std::chrono::nanoseconds latency) {
  // A negative duration is recorded as 0, since the cast to unsigned would otherwise turn it into
  // a huge value.
  const std::uint64_t ns = latency.count() < 0 ? 0 : static_cast<std::uint64_t>(latency.count());
  counts_[static_cast<size_t>(BucketOf(ns))].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t seen = max_.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once this value is stored or another thread
  // has stored one at least as large.
  while (ns > seen && !max_.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
  }
}

// Both histograms share the same bucket edges, so adding the counts gives the quantiles that
// recording every value in one histogram would give. Values recorded in `other` meanwhile may or
// may not be included.
void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (size_t i = 0; i < counts_.size(); ++i) {
    const std::uint64_t n = other.counts_[i].load(std::memory_order_relaxed);
    if (n != 0) counts_[i].fetch_add(n, std::memory_order_relaxed);
  }
  const std::uint64_t m = other.max_.load(std::memory_order_relaxed);
  std::uint64_t seen = max_.load(std::memory_order_relaxed);
  while (m > seen && !max_.compare_exchange_weak(seen, m, std::memory_order_relaxed)) {
  }
}

std::uint64_t LatencyHistogram::count() const {
  std::uint64_t n = 0;
  for (const auto& c : counts_) n += c.load(std::memory_order_relaxed);
  return n;
}

// Walks up to the bucket that holds the wanted rank and returns its upper edge, so the result is
// exact only to the width of a bucket. An empty histogram gives 0.
std::chrono::nanoseconds LatencyHistogram::Quantile(double q) const {
  // One pass over a copy, so that the total and the walk agree.
  std::array<std::uint64_t, kBuckets> counts;
  std::uint64_t total = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    counts[i] = counts_[i].load(std::memory_order_relaxed);
    total += counts[i];
  }
  if (total == 0) return std::chrono::nanoseconds(0);
  q = std::clamp(q, 0.0, 1.0);
  // The rank of the quantile, 1-based: the smallest r with r >= q * total.
  std::uint64_t rank = static_cast<std::uint64_t>(q * static_cast<double>(total));
  // The cast rounds down, so a fractional rank is raised by one: q = 0.99 over 250 values is
  // 247.5, which becomes 247 and then 248.
  if (static_cast<double>(rank) < q * static_cast<double>(total)) ++rank;
  // With q = 0 the rank would be 0, which even an empty first bucket satisfies; at least 1 makes
  // the walk go on to the first bucket in use.
  rank = std::clamp<std::uint64_t>(rank, 1, total);
  std::uint64_t seen = 0;
  const std::uint64_t largest = max_.load(std::memory_order_relaxed);
  for (int b = 0; b < kBuckets; ++b) {
    seen += counts[static_cast<size_t>(b)];
    if (seen >= rank) {
      // The cap keeps the edge from exceeding what was measured: a single 100 ns value in a bucket
      // ending at 103 is reported as 100.
      return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(UpperBound(b), largest)));
    }
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(largest));
}

namespace {

// Each quantile takes its own copy of the counters, so under load the figures may belong to
// slightly different moments.
LatencySummary Summarize(const LatencyHistogram& h) {
  LatencySummary s;
  s.p50 = h.Quantile(0.50);
  s.p90 = h.Quantile(0.90);
  s.p99 = h.Quantile(0.99);
  s.max = h.max();
  return s;
}

}  // namespace

const char* ProcessStateName(ProcessState state) {
  switch (state) {
    case ProcessState::kStarting:
      return "starting";
    case ProcessState::kReady:
      return "ready";
    case ProcessState::kRestarting:
      return "restarting";
    case ProcessState::kFailed:
      return "failed";
    case ProcessState::kStopped:
      return "stopped";
  }
  return "unknown";
}

// ---- the pool ----------------------------------------------------------------------------

// One running process of a slot. Callers hold it by shared_ptr while a call is in flight, so it
// outlives its replacement until the last such call returns.
struct Pool::Impl::Instance {
  int slot = 0;
  pid_t pid = -1;
  std::unique_ptr<PluginProcess> process;
  std::shared_ptr<modelcall::ModelWithOptions> model;
  // Raised by Pick while it holds mu_ and lowered by Exec once the call returns; this is the load
  // that Pick compares.
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<bool> dead{false};           // no new calls: it ended, or it is being killed
  std::atomic<bool> health_killed{false};  // the pool killed it for missing its health checks

  // Stall detection, in steady-clock nanoseconds (0: none). The starts of the calls in flight
  // are kept under calls_mu, their earliest in oldest_call for Pick to read without a lock.
  std::mutex calls_mu;
  // In no particular order, and the same start may appear twice.
  std::vector<std::int64_t> call_starts;
  std::atomic<std::int64_t> oldest_call{0};
  std::atomic<std::int64_t> unanswered_since{0};  // a call ended unanswered; no answer since
  std::atomic<std::int64_t> health_since{0};      // a health check went out; no answer yet

  // Each BeginCall needs one EndCall with the same start. oldest_call is set here only when no
  // call is in flight; otherwise the earlier start stays, and the next EndCall works out the
  // minimum afresh.
  void BeginCall(std::int64_t start) {
    std::lock_guard<std::mutex> lock(calls_mu);
    call_starts.push_back(start);
    if (oldest_call.load(std::memory_order_relaxed) == 0) {
      oldest_call.store(start, std::memory_order_relaxed);
    }
  }
  // `answered`: the process answered it (a response or the model's own error).
  void EndCall(std::int64_t start, bool answered) {
    {
      std::lock_guard<std::mutex> lock(calls_mu);
      // Entries with equal starts are interchangeable, so removing the first match is enough; it
      // is overwritten with the last entry because order does not matter.
      auto it = std::find(call_starts.begin(), call_starts.end(), start);
      if (it != call_starts.end()) {
        *it = call_starts.back();
        call_starts.pop_back();
      }
      oldest_call.store(
          call_starts.empty() ? 0 : *std::min_element(call_starts.begin(), call_starts.end()),
          std::memory_order_relaxed);
    }
    if (answered) {
      // An answer to any call shows that the process responds, so it clears the mark even if a
      // different call set it.
      unanswered_since.store(0, std::memory_order_relaxed);
    } else {
      std::int64_t none = 0;
      // The exchange succeeds only from 0, so the mark stays at the first unanswered call and
      // further ones do not move it.
      unanswered_since.compare_exchange_strong(none, start, std::memory_order_relaxed);
    }
  }
};

// One of the pool's fixed places, filled by one process after another. The counters and the
// histogram belong to the slot rather than to the Instance, so they carry on across restarts.
struct Pool::Impl::Slot {
  int index = 0;
  // Guarded by the pool's mu_.
  std::shared_ptr<Instance> ready;  // null while none is ready
  ProcessState state = ProcessState::kStarting;
  // Set after the first attempt whether it worked or not; Start waits for it on every slot.
  bool started_once = false;
  pid_t pid = -1;
  // Lock-free figures.
  std::atomic<std::uint64_t> calls{0}, errors{0}, in_flight{0}, restarts{0};
  std::array<std::atomic<std::uint64_t>, kRestartCauses> restarts_by_cause{};
  LatencyHistogram latency;
};

Pool::Impl::Impl(PoolOptions options) : options_(std::move(options)) {}

// Starts one supervisor thread per slot and blocks until the pool can serve, has failed or is
// cancelled. A start that fails is shut down completely before its error is returned.
Result<std::unique_ptr<Pool::Impl>> Pool::Impl::Start(PoolOptions options, std::stop_token stop) {
  if (options.processes < 1) return Error("a plugin pool needs at least one process");
  if (options.max_restarts < 0) return Error("a plugin pool's restart budget cannot be negative");
  std::unique_ptr<Impl> pool(new Impl(std::move(options)));
  const int n = pool->options_.processes;
  // All slots exist before the first thread starts, and slots_ does not change size afterwards, so
  // supervisors and calls may index it without mu_.
  for (int i = 0; i < n; ++i) {
    pool->slots_.push_back(std::make_unique<Slot>());
    pool->slots_.back()->index = i;
  }
  for (int i = 0; i < n; ++i) {
    pool->threads_.emplace_back([p = pool.get(), i] { p->Supervise(i); });
  }
  std::optional<Error> failed;
  {
    // The wait below sleeps on cv_, which the caller's token does not signal, so this callback
    // passes a cancel on. It takes mu_ so that the notification cannot fall between the
    // predicate's check and the sleep. It must be declared before `lock`: with a token already
    // cancelled it runs inside its own constructor, and its destructor waits for a callback still
    // running, which may need mu_.
    std::stop_callback wake(stop, [p = pool.get()] {
      std::lock_guard<std::mutex> lock(p->mu_);
      p->cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(pool->mu_);
    // Every slot has made its first attempt and one of them serves (a slot whose first start
    // failed restarts behind Start), or the pool has failed, or the caller cancelled.
    pool->cv_.wait(lock, [&] {
      if (pool->failure_) return true;
      if (stop.stop_requested()) {
        failed = Error("plugin pool start was cancelled");
        return true;
      }
      return std::all_of(pool->slots_.begin(), pool->slots_.end(),
                         [](const auto& s) { return s->started_once; }) &&
             std::any_of(pool->slots_.begin(), pool->slots_.end(),
                         [](const auto& s) { return s->ready != nullptr; });
    });
    if (!failed) failed = pool->failure_;
  }
  if (failed) {
    // The supervisors hold a raw pointer to the pool, so they have to be joined before the
    // unique_ptr frees it.
    pool->Shutdown();
    return *failed;
  }
  return pool;
}

void Pool::Impl::Emit(int slot, ProcessState state, pid_t pid, const std::string& detail,
                      RestartCause cause) {
  if (!options_.on_state) return;
  // Supervisors of several slots report here, and emit_mu_ hands their events to the listener one
  // at a time. Callers have let go of mu_ by now, so a listener may ask for Metrics or ReadyPids.
  // It must not call Shutdown, which joins the very thread the listener runs on.
  std::lock_guard<std::mutex> lock(emit_mu_);
  options_.on_state(StateEvent{slot, state, pid, detail, cause});
}

const char* RestartCauseName(RestartCause cause) {
  switch (cause) {
    case RestartCause::kExited:
      return "exited";
    case RestartCause::kStartFailed:
      return "start_failed";
    case RestartCause::kHealthCheck:
      return "health_check";
    case RestartCause::kMemoryLimit:
      return "memory_limit";
    case RestartCause::kCpuTimeLimit:
      return "cpu_time_limit";
    case RestartCause::kProcessLimit:
      return "process_limit";
  }
  return "exited";
}

namespace {

// Shuts the processes down in parallel (each may take up to its stop time-out).
void StopAll(const std::vector<PluginProcess*>& processes) {
  std::vector<std::thread> stoppers;
  for (PluginProcess* p : processes) {
    // The raw pointers stay valid because both callers hold the owning instances by shared_ptr
    // until the joins below are done.
    stoppers.emplace_back([p] { (void)p->Shutdown(); });
  }
  for (auto& t : stoppers) t.join();
}

}  // namespace

bool Pool::Impl::HealthCheck(Instance& instance) {
  // Pending from the first check that goes out until one is answered.
  std::int64_t none = 0;
  instance.health_since.compare_exchange_strong(none, NowNs(), std::memory_order_relaxed);
  auto stub = grpc::health::v1::Health::NewStub(instance.process->channel());
  grpc::ClientContext context;
  // Without a deadline, a process that hangs would hold up its supervisor here for good.
  context.set_deadline(std::chrono::system_clock::now() + options_.health_timeout);
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse response;
  grpc::Status status = stub->Check(&context, request, &response);
  // A process that answers with a status other than SERVING counts as a miss too, and health_since
  // then stays set.
  const bool ok =
      status.ok() && response.status() == grpc::health::v1::HealthCheckResponse::SERVING;
  if (ok) {
    // It answers: neither the check nor an earlier unanswered call holds it back any longer.
    instance.health_since.store(0, std::memory_order_relaxed);
    instance.unanswered_since.store(0, std::memory_order_relaxed);
  }
  return ok;
}

// Only steers Pick and the metrics; nothing is killed for being stalled. A process is stalled when
// its oldest call or its pending health check has waited longer than the threshold, or when a call
// ended unanswered. With a threshold of 200 ms, a call begun 250 ms ago is enough. A threshold of
// 0 turns the test off.
bool Pool::Impl::Stalled(const Instance& instance, std::int64_t now, std::int64_t threshold) const {
  if (threshold <= 0) return false;
  const std::int64_t oldest = instance.oldest_call.load(std::memory_order_relaxed);
  if (oldest != 0 && now - oldest > threshold) return true;
  const std::int64_t health = instance.health_since.load(std::memory_order_relaxed);
  if (health != 0 && now - health > threshold) return true;
  const std::int64_t unanswered = instance.unanswered_since.load(std::memory_order_relaxed);
  if (unanswered == 0) return false;
  // A health check's answer clears it; without health checks it lasts a while only.
  return options_.health_interval.count() > 0 || now - unanswered < kUnansweredHoldNs;
}

// Callers hold mu_, which protects the cached threshold and the time it was computed.
std::int64_t Pool::Impl::StallThreshold(std::int64_t now) const {
  if (!(options_.stall_factor > 0)) return 0;
  if (stall_computed_ == 0 || now - stall_computed_ > kThresholdRefreshNs) {
    const double p99 = static_cast<double>(answered_latency_.Quantile(0.99).count());
    const double min = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(options_.stall_min).count());
    // The threshold follows the pool's own speed but does not drop below stall_min. With a factor
    // of 4 and a minimum of 100 ms, a p99 of 30 ms gives 120 ms and a p99 of 20 ms gives 100 ms.
    // Before the first answer p99 is 0, so the minimum applies.
    stall_threshold_ = static_cast<std::int64_t>(std::max(min, options_.stall_factor * p99));
    stall_computed_ = now;
  }
  return stall_threshold_;
}

// The lock parameter is there to make callers show that they hold mu_, which failure_ needs.
void Pool::Impl::Fail(std::string message, std::unique_lock<std::mutex>& lock) {
  (void)lock;
  // Set before the cancel, so that a supervisor whose start is cut short finds the pool failed and
  // does not count another crash.
  failure_ = Error(std::move(message));
  stop_.request_stop();  // processes still starting give up
  cv_.notify_all();
}

// Charges one crash to the budget that all slots share, or fails the pool when the budget is used
// up. With max_restarts 3 and a 60 s window, after restarts at 0, 20 and 40 s a crash at 50 s
// fails the pool, while one at 61 s is counted because the first has dropped out. With
// max_restarts 0 the first crash fails the pool.
bool Pool::Impl::CountRestart(Slot& slot, const std::string& what, RestartCause cause,
                              std::unique_lock<std::mutex>& lock) {
  const auto now = Clock::now();
  while (!restarts_.empty() && now - restarts_.front() > options_.restart_window) {
    restarts_.pop_front();
  }
  if (static_cast<int>(restarts_.size()) >= options_.max_restarts) {
    Fail("plugin pool failed: " + std::to_string(restarts_.size()) + " restarts within " +
             Ms(options_.restart_window) + " used up its restart budget (" +
             std::to_string(options_.max_restarts) + "); the last failure: " + what,
         lock);
    return false;
  }
  restarts_.push_back(now);
  slot.restarts.fetch_add(1, std::memory_order_relaxed);
  slot.restarts_by_cause[static_cast<size_t>(cause)].fetch_add(1, std::memory_order_relaxed);
  return true;
}

// The body of a slot's thread: each turn of the loop covers one process from start to end. However
// the loop is left, the final state is set and reported once.
void Pool::Impl::Supervise(int index) {
  Slot& slot = *slots_[static_cast<size_t>(index)];
  auto backoff = options_.backoff_initial;
  pid_t last_pid = -1;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Also catches a stop or failure that cut short the back-off wait in Restart, which still
      // returns true in that case.
      if (stopping_ || failure_) break;
      slot.state = ProcessState::kStarting;
      slot.pid = -1;
    }
    Emit(index, ProcessState::kStarting, -1, "");
    const Attempt attempt = RunProcess(index, &last_pid);
    if (attempt.stopped || !Restart(index, attempt, last_pid, &backoff)) break;
  }

  std::optional<Error> failed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    slot.ready = nullptr;
    slot.pid = -1;
    failed = failure_;
    // When the pool fails, every slot ends as kFailed, including those whose own process was
    // healthy.
    slot.state = failed ? ProcessState::kFailed : ProcessState::kStopped;
    cv_.notify_all();
  }
  Emit(index, failed ? ProcessState::kFailed : ProcessState::kStopped, last_pid,
       failed ? failed->message() : "");
}

// Runs one process through its whole life and returns only when it is over. If the process never
// became ready, up_since stays empty and the cause keeps its default.
Pool::Impl::Attempt Pool::Impl::RunProcess(int index, pid_t* last_pid) {
  Slot& slot = *slots_[static_cast<size_t>(index)];
  Attempt attempt;
  Result<std::unique_ptr<PluginProcess>> started =
      PluginProcess::Start(options_.launch, stop_.get_token());
  if (!started.ok()) {
    attempt.what =
        "process " + std::to_string(index) + " did not start: " + started.error().message();
    return attempt;
  }
  auto instance = std::make_shared<Instance>();
  instance->slot = index;
  instance->process = std::move(started.value());
  instance->pid = instance->process->pid();
  *last_pid = instance->pid;
  Result<std::shared_ptr<modelcall::ModelWithOptions>> model =
      instance->process->DispenseWithOptions("model");
  const std::string name =
      "process " + std::to_string(index) + " (pid " + std::to_string(instance->pid) + ")";
  // The instance has not been published, so no call can be using it and a plain shutdown is
  // enough.
  if (!model.ok()) {
    (void)instance->process->Shutdown();
    attempt.what = name + ": " + model.error().message();
    return attempt;
  }
  instance->model = std::move(model.value());
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A stop or failure may have come while the process was starting. Whoever stops the pool
    // collects only published instances, so this one has to be shut down here. The lock is dropped
    // first because a shutdown can take a while.
    if (stopping_ || failure_) {
      lock.unlock();
      (void)instance->process->Shutdown();
      attempt.stopped = true;
      return attempt;
    }
    // From here on Pick can hand the process to calls, so its model had to be in place before.
    slot.ready = instance;
    slot.state = ProcessState::kReady;
    slot.pid = instance->pid;
    slot.started_once = true;
    cv_.notify_all();
  }
  Emit(index, ProcessState::kReady, instance->pid, "");
  attempt.up_since = Clock::now();
  attempt.what = Watch(*instance, name, &attempt.cause);
  Retire(slot, instance, &attempt.what);
  return attempt;
}

// Blocks until the process ends or the pool stops, and returns a description of the end. The text
// is empty when the pool is stopping; Restart then returns before using it.
std::string Pool::Impl::Watch(Instance& instance, const std::string& name, RestartCause* cause) {
  // Its exit wakes the wait at once; health checks in between.
  int missed = 0;
  const bool checks = options_.health_interval.count() > 0;
  while (true) {
    if (auto exit = instance.process->WaitExit(checks ? options_.health_interval
                                                      : std::chrono::milliseconds(-1))) {
      *cause = RestartCauseOf(*exit);
      return exit->limit_message.empty() ? name + " exited: " + exit->Describe()
                                         : name + " was stopped: " + exit->limit_message;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checked after every wait, so that no health check goes to a process the pool is already
      // stopping.
      if (stopping_ || failure_) return "";
    }
    if (HealthCheck(instance)) {
      missed = 0;
      continue;
    }
    // Only misses in a row count. With health_failures 3, two misses, an answer and a miss leave
    // the count at 1, and the process is killed when it reaches 3.
    if (++missed < options_.health_failures) continue;
    *cause = RestartCause::kHealthCheck;
    // Both flags are set before the signal, so a call that breaks off because of the kill finds
    // them and reports the pool's reason, and Pick no longer chooses this process.
    instance.health_killed = true;
    instance.dead = true;
    instance.process->Signal(SIGKILL);
    instance.process->WaitExit(std::chrono::milliseconds(-1));
    return name + " did not answer " + std::to_string(missed) +
           " health checks in a row (time-out " + Ms(options_.health_timeout) + "); killed";
  }
}

void Pool::Impl::Retire(Slot& slot, const std::shared_ptr<Instance>& instance, std::string* what) {
  // Set before mu_ is taken, so that picks skip the process even while it is still in its slot.
  instance->dead = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Calls still running on the instance hold their own shared_ptr, so emptying the slot does not
    // free it under them.
    if (slot.ready == instance) slot.ready = nullptr;
  }
  // Reaps it, ends its threads and removes the socket file a killed process leaves.
  (void)instance->process->Shutdown();
  std::vector<std::string> tail = instance->process->StderrTail();
  // Keeps the newest lines: of 8 lines the first 3 are erased and 5 remain.
  if (tail.size() > kTailInError) tail.erase(tail.begin(), tail.end() - kTailInError);
  if (!tail.empty()) {
    *what += "; last standard error lines:";
    for (const auto& line : tail) *what += "\n  " + line;
  }
}

// Decides whether the slot goes on after its process has ended, and waits out the back-off if so.
// False ends the supervisor, because the pool is stopping, has already failed or fails with this
// crash.
bool Pool::Impl::Restart(int index, const Attempt& attempt, pid_t last_pid,
                         std::chrono::milliseconds* backoff) {
  Slot& slot = *slots_[static_cast<size_t>(index)];
  std::vector<std::shared_ptr<Instance>> others;
  bool restarting = false;  // this crash was counted: the slot restarts after its back-off
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_ || failure_) return false;
    // A process that stayed up long enough earns a fresh back-off. A failed start has no up_since,
    // so repeated start failures keep lengthening the wait.
    if (attempt.up_since && Clock::now() - *attempt.up_since >= options_.backoff_reset) {
      *backoff = options_.backoff_initial;
    }
    slot.started_once = true;  // tried once: Start need not wait for it any longer
    cv_.notify_all();
    slot.pid = -1;
    // On false, CountRestart has already set failure_ and cancelled the starts in progress, which
    // leaves only the published processes to stop.
    restarting = CountRestart(slot, attempt.what, attempt.cause, lock);
    if (!restarting) {
      // The pool has failed: nothing may keep running.
      for (auto& s : slots_) {
        if (s->ready) others.push_back(s->ready);
      }
    } else {
      slot.state = ProcessState::kRestarting;
    }
  }
  // Decided under the lock: a pool that another slot fails from now on still sees this slot's
  // counted restart reported (its back-off wait then ends at once).
  if (!restarting) {
    std::vector<PluginProcess*> processes;
    // Stopping a process wakes its supervisor in Watch; that thread then finds failure_ set and
    // ends its own slot.
    for (auto& o : others) {
      o->dead = true;
      processes.push_back(o->process.get());
    }
    StopAll(processes);
    return false;
  }
  Emit(index, ProcessState::kRestarting, last_pid, attempt.what, attempt.cause);
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A stop or failure ends the wait early. The back-off then doubles for the next crash up to
    // its maximum: starting at 100 ms with a cap of 500 ms, the waits are 100, 200, 400 and 500
    // ms.
    cv_.wait_for(lock, *backoff, [&] { return stopping_ || failure_.has_value(); });
  }
  *backoff = std::min(*backoff * 2, options_.backoff_max);
  return true;
}

// Chooses the process for one try of a call. The instance comes back with in_flight already
// raised, so the caller has to lower it.
Result<std::shared_ptr<Pool::Impl::Instance>> Pool::Impl::Pick(
    const std::vector<std::shared_ptr<Instance>>& tried) {
  // Fixed before the loop, so wake-ups that bring no usable process do not extend the total wait.
  const auto deadline = Clock::now() + options_.wait_for_process;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (failure_) return *failure_;
    if (stopping_) return Error("plugin pool is shut down");
    // The least loaded live process, one that is not stalled when there is one.
    std::shared_ptr<Instance> best;
    std::uint64_t best_load = std::numeric_limits<std::uint64_t>::max();
    bool best_stalled = true;
    const std::int64_t now = NowNs();
    const std::int64_t threshold = StallThreshold(now);
    const size_t n = slots_.size();
    // Each pick starts its search one slot further on, so processes with equal load take turns
    // instead of the lowest slot winning every tie.
    const size_t first = static_cast<size_t>(rotor_++ % n);
    for (size_t k = 0; k < n; ++k) {
      const std::shared_ptr<Instance>& candidate = slots_[(first + k) % n]->ready;
      if (!candidate || candidate->dead.load(std::memory_order_relaxed)) continue;
      if (std::find(tried.begin(), tried.end(), candidate) != tried.end()) continue;
      const std::uint64_t load = candidate->in_flight.load(std::memory_order_relaxed);
      const bool stalled = Stalled(*candidate, now, threshold);
      // The flags compare as 0 and 1, so not being stalled outweighs load: a process with 5 calls
      // beats a stalled one with none. As best_stalled begins as true, a stalled process is still
      // chosen when there is nothing better.
      if (stalled > best_stalled) continue;
      if (stalled < best_stalled || load < best_load) {
        best = candidate;
        best_load = load;
        best_stalled = stalled;
      }
    }
    if (best) {
      // Counted before the lock is let go, so that the next pick sees this call.
      best->in_flight.fetch_add(1, std::memory_order_relaxed);
      return best;
    }
    // Supervisors notify cv_ when a process becomes ready and when the pool stops or fails; each
    // wake-up repeats the whole search.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (failure_) return *failure_;
      return Error("no plugin process was ready within " + Ms(options_.wait_for_process));
    }
  }
}

// Tries a call on one process after another until it is answered or may not be repeated. The
// slot's figures count each try, while the pool's count the call once.
Result<std::unique_ptr<modelcall::Response>> Pool::Impl::Exec(const std::string& name,
                                                              any::List args,
                                                              const modelcall::CallOptions& call) {
  const auto t0 = Clock::now();
  in_flight_.fetch_add(1, std::memory_order_relaxed);
  std::vector<std::shared_ptr<Instance>> tried;
  Result<std::unique_ptr<modelcall::Response>> result(nullptr, Error(""));
  while (true) {
    Result<std::shared_ptr<Instance>> picked = Pick(tried);
    if (!picked.ok()) {
      result = picked.error();
      break;
    }
    std::shared_ptr<Instance> instance = std::move(picked.value());
    Slot& slot = *slots_[static_cast<size_t>(instance->slot)];
    slot.in_flight.fetch_add(1, std::memory_order_relaxed);
    const auto t1 = Clock::now();
    const std::int64_t start = NowNs();
    instance->BeginCall(start);
    modelcall::CallOptions options;
    options.timeout = call.timeout;
    // args is not moved, because a repeat on another process needs it again.
    Result<std::unique_ptr<modelcall::Response>> r =
        instance->model->Exec(name, args, options);
    const auto took = Clock::now() - t1;
    slot.latency.Record(took);
    // A call that ran out its deadline had no answer; any other that the process survived did
    // (a response, or the model's own error).
    const std::chrono::milliseconds deadline = call.timeout.value_or(options_.launch.call_timeout);
    // Judged from the time taken, not from the error. A deadline of 0 or less means that the call
    // cannot time out.
    const bool timed_out = deadline.count() > 0 && took >= deadline;
    const bool answered = !timed_out && (r.ok() || !instance->process->exit_info().has_value());
    instance->EndCall(start, answered);
    // This histogram feeds StallThreshold. Calls that hung until their deadline are left out, as
    // they would push the threshold up and hide the stalls it should reveal.
    if (answered) answered_latency_.Record(took);
    instance->in_flight.fetch_sub(1, std::memory_order_relaxed);
    slot.in_flight.fetch_sub(1, std::memory_order_relaxed);
    slot.calls.fetch_add(1, std::memory_order_relaxed);
    if (r.ok()) {
      result = std::move(r);
      break;
    }
    slot.errors.fetch_add(1, std::memory_order_relaxed);
    // The model's own error leaves the process alive; a dead process failed the call.
    const bool died = instance->dead.load() || instance->process->exit_info().has_value() ||
                      !instance->process->exceeded_limit().empty();
    // An error from a process that is still alive is the model's own answer, so it is returned and
    // not tried elsewhere.
    if (!died) {
      result = std::move(r);
      break;
    }
    // Marked here without waiting for the supervisor to notice the exit, so that other calls stop
    // picking the process at once.
    instance->dead = true;
    // The launcher cannot tell the pool's own SIGKILL from one sent from outside.
    const std::string how = instance->health_killed ? "the pool killed it after " +
                                                          std::to_string(options_.health_failures) +
                                                          " failed health checks in a row"
                                                    : r.error().message();
    Error named("plugin process " + std::to_string(instance->slot) + " (pid " +
                std::to_string(instance->pid) + ") ended during the call: " + how);
    tried.push_back(std::move(instance));
    // The process may have done part of the work before it died, so only calls marked repeatable
    // are tried again. The limit is one try more than there are slots: with 3 slots the fourth
    // death ends the call. A restarted process is a new Instance and may be picked again.
    if (!call.repeatable || tried.size() > slots_.size()) {
      result = std::move(named);
      break;
    }
  }
  // Covers the whole call, including waits for a ready process and every repeat, whereas a slot's
  // latency covers a single try.
  total_latency_.Record(Clock::now() - t0);
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  calls_.fetch_add(1, std::memory_order_relaxed);
  if (!result.ok()) errors_.fetch_add(1, std::memory_order_relaxed);
  return result;
}

void Pool::Impl::Shutdown() {
  // Held to the end, so a second caller returns only after the first has finished the whole
  // shutdown.
  std::lock_guard<std::mutex> guard(shutdown_mu_);
  if (shut_down_) return;
  shut_down_ = true;
  std::vector<std::shared_ptr<Instance>> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& s : slots_) {
      if (s->ready) running.push_back(s->ready);
    }
    cv_.notify_all();
  }
  // A process still starting gives up at once. Only now: its supervisor, woken by the cancel,
  // must find the pool stopping rather than count the cancelled start as a crash.
  stop_.request_stop();
  std::vector<PluginProcess*> processes;
  for (auto& r : running) {
    r->dead = true;
    processes.push_back(r->process.get());
  }
  StopAll(processes);
  // Their processes are gone and stopping_ is set, so the supervisors leave their loops by
  // themselves.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

PoolMetrics Pool::Impl::Metrics() const {
  PoolMetrics m;
  m.calls = calls_.load(std::memory_order_relaxed);
  m.errors = errors_.load(std::memory_order_relaxed);
  m.in_flight = in_flight_.load(std::memory_order_relaxed);
  m.latency = Summarize(total_latency_);
  // The pool totals above are read without the lock, so they may differ slightly from the sums
  // over the slots. The lock is needed for pid, state and ready, and for StallThreshold.
  std::lock_guard<std::mutex> lock(mu_);
  const std::int64_t stall_threshold_now = StallThreshold(NowNs());
  for (const auto& s : slots_) {
    SlotMetrics sm;
    sm.slot = s->index;
    sm.pid = s->pid;
    sm.state = s->state;
    sm.calls = s->calls.load(std::memory_order_relaxed);
    sm.errors = s->errors.load(std::memory_order_relaxed);
    sm.in_flight = s->in_flight.load(std::memory_order_relaxed);
    sm.restarts = s->restarts.load(std::memory_order_relaxed);
    for (int c = 0; c < kRestartCauses; ++c) {
      sm.restarts_by_cause[static_cast<size_t>(c)] =
          s->restarts_by_cause[static_cast<size_t>(c)].load(std::memory_order_relaxed);
      m.restarts_by_cause[static_cast<size_t>(c)] += sm.restarts_by_cause[static_cast<size_t>(c)];
    }
    sm.stalled = s->ready != nullptr && Stalled(*s->ready, NowNs(), stall_threshold_now);
    sm.latency = Summarize(s->latency);
    m.restarts += sm.restarts;
    m.slots.push_back(sm);
  }
  return m;
}

std::optional<Error> Pool::Impl::failure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

std::vector<pid_t> Pool::Impl::ReadyPids() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<pid_t> pids;
  // Slots without a live process yield -1 instead of being skipped, so a position in the result is
  // the slot's index.
  for (const auto& s : slots_) pids.push_back(s->ready && !s->ready->dead ? s->ready->pid : -1);
  return pids;
}

bool Pool::Impl::WaitAllReady(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  auto all_ready = [&] {
    // A process that is marked dead but not yet retired still sits in its slot, so the pointer
    // alone does not prove readiness.
    return std::all_of(slots_.begin(), slots_.end(),
                       [](const auto& s) { return s->ready && !s->ready->dead; });
  };
  cv_.wait_for(lock, timeout, [&] { return failure_ || stopping_ || all_ready(); });
  // The wait can also end by time-out, failure or shutdown, so the outcome is worked out again
  // while the lock is still held.
  return !failure_ && !stopping_ && all_ready();
}

// ---- Pool: its operations on the Impl ----------------------------------------------------

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A Pool is built only around an Impl that has started, so its methods need no check for a missing
// one.
Result<std::unique_ptr<Pool>> Pool::Start(PoolOptions options, std::stop_token stop) {
  Result<std::unique_ptr<Impl>> impl = Impl::Start(std::move(options), std::move(stop));
  if (!impl.ok()) return impl.error();
  return std::unique_ptr<Pool>(new Pool(std::move(impl.value())));
}

// The supervisors use the Impl through a raw pointer, so they are joined here before impl_ is
// destroyed. After an explicit Shutdown this does nothing more.
Pool::~Pool() { impl_->Shutdown(); }

Result<std::unique_ptr<modelcall::Response>> Pool::Exec(const std::string& name, any::List args,
                                                        const modelcall::CallOptions& call) {
  return impl_->Exec(name, std::move(args), call);
}

void Pool::Shutdown() { impl_->Shutdown(); }
PoolMetrics Pool::Metrics() const { return impl_->Metrics(); }
std::optional<Error> Pool::failure() const { return impl_->failure(); }
std::vector<pid_t> Pool::ReadyPids() const { return impl_->ReadyPids(); }
bool Pool::WaitAllReady(std::chrono::milliseconds timeout) const {
  return impl_->WaitAllReady(timeout);
}

}  // namespace qova::host
