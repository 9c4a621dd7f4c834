// Calls per second with several callers at once, plaintext, on a typical call's arguments of
// about 100 bytes:
//
//   throughput/plugin/<shared|own>/<callers>     Exec through ClientGRPC to the real `user`
//                                                process started by qova::host::PluginProcess;
//   throughput/grpc_echo/<shared|own>/<callers>  the same bytes through the bare gRPC echo.
//
// "shared": every caller uses one channel (one connection); "own": each caller has a channel
// and a connection of its own. The callers are threads that live for the whole benchmark; one
// iteration releases them all at once and ends when each has made its share of calls, so the
// time is the wall time of a burst and items_per_second the calls per second.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/documents.h"
#include "bench/support.h"
#include "qova/grpc/grpc.h"
#include "qova/host/launcher.h"
#include "qova/jsontext/json.h"

namespace {

using qova::bench::Clock;

constexpr std::int64_t kCallers[] = {1, 4, 16};
// Calls per burst, shared out among the callers.
constexpr std::int64_t kCallsPerBurst = 256;

// `n` threads that each run `call` `per_caller` times per burst. A call that fails is counted.
class Callers {
 public:
  Callers(std::int64_t n, std::function<bool(std::int64_t caller)> call, std::int64_t per_caller)
      : call_(std::move(call)),
        per_caller_(per_caller),
        start_(static_cast<std::ptrdiff_t>(n + 1)),
        done_(static_cast<std::ptrdiff_t>(n + 1)) {
    for (std::int64_t i = 0; i < n; ++i) {
      threads_.emplace_back([this, i] {
        while (true) {
          start_.arrive_and_wait();
          if (stop_) return;
          for (std::int64_t k = 0; k < per_caller_; ++k) {
            if (!call_(i)) failures_.fetch_add(1, std::memory_order_relaxed);
          }
          done_.arrive_and_wait();
        }
      });
    }
  }
  ~Callers() {
    stop_ = true;
    start_.arrive_and_wait();
    for (std::thread& t : threads_) t.join();
  }

  // One burst; its wall time.
  Clock::duration Burst() {
    Clock::time_point t0 = Clock::now();
    start_.arrive_and_wait();
    done_.arrive_and_wait();
    return Clock::now() - t0;
  }
  std::int64_t failures() const { return failures_.load(); }

 private:
  std::function<bool(std::int64_t)> call_;
  std::int64_t per_caller_;
  std::barrier<> start_;
  std::barrier<> done_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> failures_{0};
  std::vector<std::thread> threads_;
};

void RunBursts(benchmark::State& state, std::int64_t callers,
               const std::function<bool(std::int64_t)>& call) {
  const std::int64_t per_caller = std::max<std::int64_t>(8, kCallsPerBurst / callers);
  Callers pool(callers, call, per_caller);
  pool.Burst();  // warm-up: connections, threads, allocator
  for (auto _ : state) {
    state.SetIterationTime(std::chrono::duration<double>(pool.Burst()).count());
  }
  if (pool.failures() > 0) {
    state.SkipWithError("calls failed");
    return;
  }
  state.SetItemsProcessed(state.iterations() * callers * per_caller);
  state.counters["callers"] = static_cast<double>(callers);
}

const std::string& PayloadText() {
  static const std::string text =
      qova::jsontext::EncodeJSON(
          qova::any::Variant::FromList(
              qova::jsontext::DecodeJSONList(qova::bench::SmallCall()).value()))
          .value();
  return text;
}

// --- the plug-in ----------------------------------------------------------------------------

std::unique_ptr<qova::host::PluginProcess>& PluginSlot() {
  static std::unique_ptr<qova::host::PluginProcess> slot;
  return slot;
}

qova::host::PluginProcess& Plugin() {
  auto& slot = PluginSlot();
  if (!slot) slot = qova::bench::StartPlugin();
  return *slot;
}

std::shared_ptr<qova::grpc::Model> ModelOn(std::shared_ptr<::grpc::Channel> channel) {
  auto binding = qova::grpc::PluginMap().at("model")->AsGRPC();
  auto model = binding->NewClient(nullptr, std::move(channel));
  if (!model.ok()) qova::bench::Die("cannot make a client: " + model.error().message());
  return model.value();
}

void BM_Plugin(benchmark::State& state, bool own) {
  const std::int64_t callers = state.range(0);
  qova::host::PluginProcess& plugin = Plugin();
  std::vector<std::shared_ptr<qova::grpc::Model>> models;
  if (own) {
    for (std::int64_t i = 0; i < callers; ++i) {
      auto channel = ::grpc::CreateCustomChannel("unix:" + plugin.handshake().address,
                                                 ::grpc::InsecureChannelCredentials(),
                                                 qova::bench::OwnConnection());
      if (!channel->WaitForConnected(std::chrono::system_clock::now() +
                                     std::chrono::seconds(10))) {
        qova::bench::Die("cannot connect to the plug-in");
      }
      models.push_back(ModelOn(channel));
    }
  } else {
    models.push_back(ModelOn(plugin.channel()));
  }
  const qova::any::List args = qova::jsontext::DecodeJSONList(PayloadText()).value();
  RunBursts(state, callers, [&](std::int64_t caller) {
    auto response = models[own ? caller : 0]->Exec("echo", args);
    return response.ok() && response.value() != nullptr;
  });
}

// --- the bare gRPC echo --------------------------------------------------------------------

std::unique_ptr<qova::bench::EchoPeer>& EchoSlot() {
  static std::unique_ptr<qova::bench::EchoPeer> slot;
  return slot;
}

void BM_Echo(benchmark::State& state, bool own) {
  const std::int64_t callers = state.range(0);
  auto& peer = EchoSlot();
  if (!peer) peer = qova::bench::StartEcho(false, "throughput-echo");
  std::vector<std::unique_ptr<qovabench::Echo::Stub>> stubs;
  for (std::int64_t i = 0; i < (own ? callers : 1); ++i) {
    stubs.push_back(qovabench::Echo::NewStub(peer->Connect(own)));
  }
  qovabench::Blob request;
  request.set_data(PayloadText());
  RunBursts(state, callers, [&](std::int64_t caller) {
    ::grpc::ClientContext context;
    qovabench::Blob reply;
    return stubs[own ? caller : 0]->Echo(&context, request, &reply).ok() &&
           reply.data().size() == request.data().size();
  });
}

void Register(const char* name, void (*fn)(benchmark::State&, bool), bool own) {
  auto* b = benchmark::RegisterBenchmark(name, fn, own);
  for (std::int64_t n : kCallers) b->Arg(n);
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Register("throughput/plugin/shared", BM_Plugin, false);
  Register("throughput/plugin/own", BM_Plugin, true);
  Register("throughput/grpc_echo/shared", BM_Echo, false);
  Register("throughput/grpc_echo/own", BM_Echo, true);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (auto& p = PluginSlot()) {
    (void)p->Shutdown();
    p.reset();
  }
  EchoSlot().reset();
  qova::bench::RemoveScratchDir();
  return 0;
}
