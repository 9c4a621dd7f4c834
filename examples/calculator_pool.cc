// calculator_pool: runs calculator_plugin through a supervised pool of three processes with
// qova::host::Pool, calls it from eight threads, kills one process under that load and shows
// that the pool replaces it while no call is lost; then prints the pool's metrics.
//
//   calculator_pool [--mtls] PLUGIN
//
// Exits 0 when every call succeeded and the killed process was replaced.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qova/host/pool.h"
#include "qova/modelcall/grpc.h"
#include "qova/modelcall/response.h"

namespace {

using namespace std::chrono_literals;
using qova::host::Pool;
using qova::host::PoolMetrics;

// Waits up to `timeout` for `done`; true when it came.
template <typename F>
bool WaitFor(F done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void PrintMetrics(const PoolMetrics& m) {
  auto row = [](const std::string& label, const std::string& pid, const char* state,
                std::uint64_t calls, std::uint64_t errors, std::uint64_t restarts,
                const qova::host::LatencySummary& latency) {
    // The latencies are microseconds, as numbers.
    std::printf("%-7s %7s %8s %7llu %7llu %9llu %9.0f %9.0f\n", label.c_str(), pid.c_str(), state,
                static_cast<unsigned long long>(calls), static_cast<unsigned long long>(errors),
                static_cast<unsigned long long>(restarts), latency.p50.count(),
                latency.p99.count());
  };
  std::printf("%-7s %7s %8s %7s %7s %9s %9s %9s\n", "", "pid", "state", "calls", "errors",
              "restarts", "p50 us", "p99 us");
  for (const auto& s : m.slots) {
    row("slot " + std::to_string(s.slot), std::to_string(s.pid),
        qova::host::ProcessStateName(s.state), s.calls, s.errors, s.restarts, s.latency);
  }
  row("total", "", "", m.calls, m.errors, m.restarts, m.latency);
}

}  // namespace

int main(int argc, char** argv) {
  const bool mtls = argc == 3 && std::string_view(argv[1]) == "--mtls";
  if (argc != (mtls ? 3 : 2)) {
    std::fprintf(stderr, "usage: calculator_pool [--mtls] PLUGIN\n");
    return 2;
  }

  qova::host::PoolOptions options;
  options.launch.path = argv[argc - 1];  // every process is started with these LaunchOptions
  options.launch.auto_mtls = mtls;
  options.launch.call_timeout = 10s;
  options.processes = 3;
  // Runs on the pool's own threads, one event at a time. A "restarting" event's detail says how
  // the process ended, then "; last standard error lines:" and those lines: print the first part.
  options.on_state = [](const qova::host::StateEvent& e) {
    const std::string how = e.detail.substr(0, e.detail.find("; last standard error lines:"));
    std::printf("slot %d: %s%s%s\n", e.slot, qova::host::ProcessStateName(e.state),
                how.empty() ? "" : ": ", how.c_str());
  };

  auto started = Pool::Start(std::move(options));
  if (!started.ok()) return std::fprintf(stderr, "%s\n", started.error().what()), 1;
  Pool& pool = *started.value();
  // Start returns once every process has been started; one whose start failed may still be
  // restarting. Wait until all three answer.
  if (!pool.WaitAllReady(30s)) return std::fprintf(stderr, "the pool did not become ready\n"), 1;

  // Eight callers. "add" is safe to repeat, so a call caught on the killed process is made again
  // on another one instead of failing.
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> ok{0}, failed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (std::int64_t i = 0; !stop.load(); ++i) {
        auto r = pool.Exec("add", qova::modelcall::MakeArgs({t, i}), {.repeatable = true});
        if (r.ok() &&
            qova::modelcall::MustValue(*r.value()).as_float64() == static_cast<double>(t + i)) {
          ++ok;
        } else {
          ++failed;
          std::fprintf(stderr, "call failed: %s\n", r.ok() ? "wrong sum" : r.error().what());
        }
      }
    });
  }

  bool recovered = WaitFor([&] { return ok.load() >= 300; }, 20s);
  pid_t victim = -1;  // -1 while slot 1 has no ready process (never pass that to kill)
  recovered = recovered && WaitFor([&] { return (victim = pool.ReadyPids()[1]) > 0; }, 20s);
  if (victim > 0) {
    std::printf("killing process 1 (pid %d) under load\n", static_cast<int>(victim));
    ::kill(victim, SIGKILL);
  }
  // Back to three ready processes, slot 1 with a new one, and calls still flowing.
  recovered = recovered && WaitFor([&] {
                const std::vector<pid_t> pids = pool.ReadyPids();  // -1: not ready
                return pids[1] != victim && std::count(pids.begin(), pids.end(), -1) == 0;
              }, 20s);
  const std::int64_t before = ok.load();
  recovered = recovered && WaitFor([&] { return ok.load() >= before + 300; }, 20s);
  stop = true;
  for (auto& t : callers) t.join();

  std::printf("%s; %lld calls succeeded, %lld failed\n",
              recovered ? "the pool replaced the killed process" : "the pool did not recover",
              static_cast<long long>(ok.load()), static_cast<long long>(failed.load()));
  // A slot counts every attempt made on it; the totals count each call once.
  PrintMetrics(pool.Metrics());
  pool.Shutdown();  // stops every process, gracefully first
  return recovered && failed.load() == 0 ? 0 : 1;
}
