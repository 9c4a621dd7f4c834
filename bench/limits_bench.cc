// What the limits on a plug-in process cost:
//
//   limits/call              one Exec round trip to a `user` plug-in without limits and to one
//                            with every limit set (memory and processes watched every 100 ms,
//                            CPU time, nice level, descriptors, an address-space backstop),
//                            alternating call by call; counters none_us, every_us (medians)
//                            and ratio.
//   limits/watch_look        one look of the group watch at a live `user` plug-in (its /proc
//                            stat, every thread's children list); the counter core_share_pct is
//                            that look's time over the 100 ms watch interval, the share of one
//                            core the watch takes per plug-in process.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/support.h"
#include "qova/host/internal/limits.h"  // the watch's GroupSampler, measured from the source tree
#include "qova/host/launcher.h"
#include "qova/modelcall/grpc.h"

namespace {

using qova::bench::Clock;

qova::host::LaunchOptions UserOptions(bool limited) {
  qova::host::LaunchOptions o;
  o.path = QOVA_USER_PLUGIN;
  o.handshake = qova::modelcall::Handshake;
  o.env = {"TMPDIR=" + qova::bench::ScratchDir().string()};
  if (limited) {
    o.limits.memory_bytes = 1ull << 30;
    o.limits.address_space_bytes = 64ull << 30;
    o.limits.cpu_time = std::chrono::seconds(3600);
    o.limits.nice = 0;
    o.limits.max_processes = 16;
    o.limits.max_open_files = 1024;
  }
  return o;
}

std::unique_ptr<qova::host::PluginProcess> Start(bool limited) {
  auto started = qova::host::PluginProcess::Start(UserOptions(limited));
  if (!started.ok()) qova::bench::Die("cannot start the plugin: " + started.error().message());
  return std::move(started).value();
}

// Calls to the two plug-ins alternate, in turn first, so that the machine's drift falls on both
// alike; the counters are each side's median and their ratio.
void BM_Call(benchmark::State& state) {
  auto plain = Start(false);
  auto limited = Start(true);
  std::shared_ptr<qova::modelcall::Model> models[2] = {plain->Dispense().value(),
                                                       limited->Dispense().value()};
  auto args = qova::modelcall::MakeArgs({1, "a"});
  std::vector<double> times[2];
  for (auto& m : models) (void)m->Exec("add", args);  // warm-up
  bool first = false;
  for (auto _ : state) {
    double both = 0;
    for (int k = 0; k < 2; ++k) {
      const int side = (k == 0) == first ? 1 : 0;
      const Clock::time_point t0 = Clock::now();
      if (!models[side]->Exec("add", args).ok()) {
        state.SkipWithError("call failed");
        break;
      }
      const double t = std::chrono::duration<double>(Clock::now() - t0).count();
      times[side].push_back(t);
      both += t;
    }
    first = !first;
    state.SetIterationTime(both / 2);
  }
  auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double none = median(times[0]), every = median(times[1]);
  state.counters["none_us"] = none * 1e6;
  state.counters["every_us"] = every * 1e6;
  state.counters["ratio"] = none > 0 ? every / none : 0;
  (void)plain->Shutdown();
  (void)limited->Shutdown();
}

void BM_WatchLook(benchmark::State& state) {
  auto plugin = Start(false);
  qova::host::internal::GroupSampler sampler(plugin->pid());
  const Clock::time_point t0 = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sampler.Sample());
  }
  const double per_look =
      std::chrono::duration<double>(Clock::now() - t0).count() /
      static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.counters["processes"] = sampler.Sample().processes;
  // One look per interval: its time over the interval is the share of one core.
  state.counters["core_share_pct"] = 100.0 * per_look / 0.1;
  (void)plugin->Shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::RegisterBenchmark("limits/call", BM_Call)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("limits/watch_look", BM_WatchLook)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qova::bench::RemoveScratchDir();
  return 0;
}
