#include "tools/qova_call/load.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "qova/host/pool.h"

namespace qova_call {
namespace {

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

// Starts the load's pool (and makes it what a signal stops); null after a failure, told.
std::shared_ptr<qova::host::Pool> StartLoadPool(const Session& s) {
  qova::host::PoolOptions options;
  options.launch = s.launch;
  options.processes = static_cast<int>(s.cl.processes.value_or(1));
  // A restart is told as it happens: how the process ended, without the standard error lines
  // that follow it (the relayed records show those).
  Console* console = &s.console;
  options.on_state = [console](const qova::host::StateEvent& e) {
    if (e.state != qova::host::ProcessState::kRestarting) return;
    console->WriteErr(
        "qova-call: " + e.detail.substr(0, e.detail.find("; last standard error lines:")) +
        "; restarting it\n");
  };
  std::shared_ptr<qova::host::Pool> pool;
  std::string start_error;
  {
    Interruption::CountedStart counted(&s.interruption);  // until the pool is a target
    auto started = qova::host::Pool::Start(options, s.interruption.start_token());
    if (started.ok()) {
      pool = std::move(started.value());
      s.interruption.SetLoadPool(pool);
    } else {
      start_error = started.error().message();
    }
  }
  if (pool == nullptr) {
    s.interruption.Fail(start_error);
    return nullptr;
  }
  if (s.interruption.interrupted()) {  // a signal came while the pool was starting
    pool->Shutdown();
    s.interruption.StopIfInterrupted();
  }
  return pool;
}

// The callers: `total` calls from `callers` threads until done or stopped by a signal, keeping
// a few distinct errors. `done` counts the calls made, for the progress bar.
class Callers {
 public:
  Callers(const Session& s, qova::host::Pool& pool, std::int64_t total)
      : s_(s), pool_(pool), total_(total) {}

  void Run(std::int64_t callers) {
    std::vector<std::thread> threads;
    for (std::int64_t c = 0; c < callers; ++c) threads.emplace_back([this] { Loop(); });
    for (auto& t : threads) t.join();
  }

  const std::atomic<std::int64_t>& done() const { return done_; }
  const std::vector<std::string>& first_errors() const { return first_errors_; }

 private:
  void Loop() {
    while (s_.interruption.load_stopped_by() == 0 && next_.fetch_add(1) < total_) {
      auto r = pool_.Exec(s_.cl.name, s_.cl.args);
      done_.fetch_add(1);
      if (r.ok()) continue;
      std::lock_guard<std::mutex> lock(errors_mu_);
      if (first_errors_.size() < 3 && std::find(first_errors_.begin(), first_errors_.end(),
                                                r.error().message()) == first_errors_.end()) {
        first_errors_.push_back(r.error().message());
      }
    }
  }

  const Session& s_;
  qova::host::Pool& pool_;
  const std::int64_t total_;
  std::atomic<std::int64_t> next_{0}, done_{0};
  std::mutex errors_mu_;
  std::vector<std::string> first_errors_;  // a few distinct ones (errors_mu_)
};

// The progress bar, redrawn every 200 ms on standard error when it is a terminal, until Stop.
class Progress {
 public:
  Progress(Console& console, const std::atomic<std::int64_t>& done, std::int64_t total,
           std::chrono::steady_clock::time_point t0)
      : console_(console), done_(done), total_(total), t0_(t0) {
    if (::isatty(2)) thread_ = std::thread([this] { Draw(); });
  }
  ~Progress() { Stop(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Stop() {
    finished_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Draw() {
    while (!finished_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::int64_t n = done_.load();
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
      const std::string bar =
          ProgressBar(n, total_, secs > 0 ? static_cast<double>(n) / secs : 0, TerminalWidth());
      if (!finished_.load()) console_.WriteBar("\r\033[K" + bar);
    }
    console_.WriteErr("");  // clears the bar
  }

  Console& console_;
  const std::atomic<std::int64_t>& done_;
  const std::int64_t total_;
  const std::chrono::steady_clock::time_point t0_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// The summary: calls, errors, restarts by cause, calls per second and latency.
std::string Summary(const qova::host::PoolMetrics& m, double qps, bool json) {
  // The restarts by cause: every cause in JSON, the ones that happened in text.
  std::string causes_json, causes_text;
  for (int c = 0; c < qova::host::kRestartCauses; ++c) {
    const std::uint64_t n = m.restarts_by_cause[static_cast<size_t>(c)];
    const std::string name = qova::host::RestartCauseName(static_cast<qova::host::RestartCause>(c));
    causes_json += (c ? "," : "") + Quote(name) + ":" + std::to_string(n);
    if (n > 0) causes_text += (causes_text.empty() ? "" : ", ") + name + " " + std::to_string(n);
  }
  if (json) {
    return "{\"calls\":" + std::to_string(m.calls) + ",\"errors\":" + std::to_string(m.errors) +
           ",\"restarts\":" + std::to_string(m.restarts) + ",\"restarts_by_cause\":{" +
           causes_json + "},\"qps\":" + Fixed1(qps) +
           ",\"p50_us\":" + Fixed1(m.latency.p50.count()) +
           ",\"p90_us\":" + Fixed1(m.latency.p90.count()) +
           ",\"p99_us\":" + Fixed1(m.latency.p99.count()) +
           ",\"max_us\":" + Fixed1(m.latency.max.count()) + "}\n";
  }
  return "calls:            " + std::to_string(m.calls) + "\n" +
         "errors:           " + std::to_string(m.errors) + "\n" +
         "restarts:         " + std::to_string(m.restarts) +
         (causes_text.empty() ? "" : " (" + causes_text + ")") + "\n" +
         "calls per second: " + Fixed1(qps) + "\n" + "latency:          p50 " +
         Fixed1(m.latency.p50.count()) + " us, p90 " + Fixed1(m.latency.p90.count()) + " us, p99 " +
         Fixed1(m.latency.p99.count()) + " us, max " + Fixed1(m.latency.max.count()) + " us\n";
}

// The calls' first errors and, unless they already say it, that the restart budget was spent
// (the calls' errors may all name the crashes that spent it).
void ReportErrors(Console& console, const std::vector<std::string>& first_errors,
                  qova::host::Pool& pool) {
  for (const auto& e : first_errors) console.WriteErr("qova-call: a call failed: " + e + "\n");
  if (std::optional<qova::Error> failed = pool.failure();
      failed && std::find(first_errors.begin(), first_errors.end(), failed->message()) ==
                    first_errors.end()) {
    console.WriteErr("qova-call: " + failed->message() + "\n");
  }
}

}  // namespace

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

int RunLoad(const Session& s) {
  const std::int64_t total = *s.cl.repeat;
  const std::int64_t callers = std::min(s.cl.concurrency.value_or(1), total);
  // A pool retries a start that fails until its restart budget is spent, which takes seconds;
  // a plug-in path that cannot be run at all is told at once, as a single call does.
  if (::access(s.launch.path.c_str(), X_OK) != 0) {
    return s.interruption.Fail("exec " + s.launch.path + ": " + std::strerror(errno));
  }
  std::shared_ptr<qova::host::Pool> pool = StartLoadPool(s);
  if (pool == nullptr) return 1;

  Callers calls(s, *pool, total);
  const auto t0 = std::chrono::steady_clock::now();
  double secs = 0;
  {
    Progress progress(s.console, calls.done(), total, t0);  // a progress bar on a terminal only
    calls.Run(callers);
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    s.interruption.LoadCallersDone();
  }

  qova::host::PoolMetrics m = pool->Metrics();
  const double qps = secs > 0 ? static_cast<double>(m.calls) / secs : 0;
  s.console.WriteOut(Summary(m, qps, s.cl.json));
  ReportErrors(s.console, calls.first_errors(), *pool);
  pool->Shutdown();
  s.console.FlushRelays();
  if (const int sig = s.interruption.load_stopped_by()) {
    s.console.WriteErr(std::string("qova-call: interrupted (") + ::strsignal(sig) + ") after " +
                       std::to_string(m.calls) + " of " + std::to_string(total) + " calls\n");
    return 128 + sig;
  }
  return m.errors > 0 ? 1 : 0;
}

}  // namespace qova_call
