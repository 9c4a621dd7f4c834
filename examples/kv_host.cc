// kv_host: runs kv_plugin through a supervised pool (qova::host::Pool), stores and reads keys from
// four threads at once with a deadline on every call, shows the error of a wrong argument, and
// prints the pool's latency in microseconds.
//
//   kv_host PLUGIN
//
// The pool has one process: each kv_plugin process keeps a store of its own, so a pool of more
// would spread a key's set and get over different stores. It still restarts a process that dies.
// Exits 0 when every answer was the expected one.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qova/host/pool.h"
#include "qova/modelcall/response.h"

using namespace std::chrono_literals;
using qova::modelcall::MakeArgs;

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: kv_host PLUGIN\n"), 2;
  qova::host::PoolOptions options;
  options.launch.path = argv[1];
  auto started = qova::host::Pool::Start(options);
  if (!started.ok()) return std::fprintf(stderr, "%s\n", started.error().what()), 1;
  qova::host::Pool& kv = *started.value();

  std::atomic<int> wrong{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        const std::string key = "k" + std::to_string(w) + "." + std::to_string(i);
        auto set = kv.Exec("set", MakeArgs({key, i}), {.timeout = 2s});
        auto got = kv.Exec("get", MakeArgs({key}), {.timeout = 2s});  // JSON numbers are floats
        if (!set.ok() || !got.ok() || qova::modelcall::MustValue(*got.value()) != i * 1.0) ++wrong;
      }
    });
  }
  for (auto& t : writers) t.join();

  auto keys = kv.Exec("keys", nullptr);
  auto bad = kv.Exec("set", MakeArgs({1, "x"}));
  std::printf("%zu keys; set 1 \"x\": %s\n",
              keys.ok() ? qova::modelcall::MustArray(*keys.value())->size() : 0,
              bad.ok() ? "no error" : bad.error().what());
  if (!keys.ok() || bad.ok() ||
      bad.error().message() != "set: argument 1 must be a string, got number")
    ++wrong;

  const qova::host::PoolMetrics m = kv.Metrics();
  std::printf("%llu calls, %d wrong, latency p50 %.0f us, p99 %.0f us\n",
              static_cast<unsigned long long>(m.calls), wrong.load(), m.latency.p50.count(),
              m.latency.p99.count());
  kv.Shutdown();
  return wrong == 0 ? 0 : 1;
}
