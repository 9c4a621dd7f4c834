// A supervised pool of plug-in processes against one process, on a CPU-bound model:
//
//   pool/processes:<P>/callers:16   16 callers through qova::host::Pool over P processes of
//                                   qova_bench_busy_model, each call about 200 µs of CPU work
//                                   that the model does one call at a time.
//
// One process is held to one core's worth of work by its model; P processes can use P cores.
// The callers are threads that live for the whole benchmark; one iteration releases them all
// at once and ends when each has made its share of calls, so items_per_second is calls per
// second. bench/report.py sets the figures side by side against the machine's core count.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "qova/host/pool.h"
#include "qova/modelcall/grpc.h"

namespace {

using qova::bench::Clock;

constexpr std::int64_t kWorkUs = 200;
constexpr std::int64_t kCallsPerBurst = 512;

void BM_Pool(benchmark::State& state, int processes, std::int64_t callers) {
  qova::host::PoolOptions options;
  options.launch.path = QOVA_BUSY_MODEL;
  options.launch.handshake = qova::modelcall::Handshake;
  options.launch.env = {"TMPDIR=" + qova::bench::ScratchDir().string()};
  options.processes = processes;
  auto started = qova::host::Pool::Start(options);
  if (!started.ok()) qova::bench::Die("cannot start the pool: " + started.error().message());
  std::unique_ptr<qova::host::Pool> pool = std::move(started).value();

  auto args = qova::any::MakeList();
  args->push_back(qova::any::Variant(kWorkUs));
  const std::int64_t per_caller = std::max<std::int64_t>(8, kCallsPerBurst / callers);
  {
    qova::bench::Callers burst(
        callers, [&](std::int64_t) { return pool->Exec("work", args).ok(); }, per_caller);
    burst.Burst();  // warm-up: connections, threads
    for (auto _ : state) {
      state.SetIterationTime(burst.Burst());
    }
    if (burst.failures() > 0) state.SkipWithError("calls failed");
  }
  const qova::host::PoolMetrics m = pool->Metrics();
  pool->Shutdown();
  state.SetItemsProcessed(state.iterations() * callers * per_caller);
  state.counters["processes"] = processes;
  state.counters["callers"] = static_cast<double>(callers);
  state.counters["cores"] = static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
  state.counters["work_us"] = static_cast<double>(kWorkUs);
  state.counters["p99_us"] = m.latency.p99.count();
  state.counters["restarts"] = static_cast<double>(m.restarts);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  for (int processes : {1, 4}) {
    const std::string name = "pool/processes:" + std::to_string(processes) + "/callers:16";
    benchmark::RegisterBenchmark(name.c_str(), BM_Pool, processes, std::int64_t{16})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qova::bench::RemoveScratchDir();
  return 0;
}
