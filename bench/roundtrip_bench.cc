// Round-trip latency of a call, from the host's side of a Unix socket, on two kinds of
// payload: "records" (an array of small objects: integers, floats, short strings, a bool, a short
// list) at 1 KiB, 64 KiB and 1 MiB, and "string" (one long string of plain words) at 16 B,
// 64 KiB and 1 MiB. Each payload is the exact number of bytes the host writes.
//
//   roundtrip/plugin/{plaintext,mtls}     Exec through ClientGRPC to the real `user` executable,
//                                         launched by qova::host::PluginProcess;
//   roundtrip/handwritten                 the same Exec through the same client to the
//                                         hand-written peer (plain gRPC, simdjson, RapidJSON);
//   roundtrip/grpc_echo/{plaintext,mtls}  the same bytes through a bare gRPC echo server (same
//                                         gRPC library, separate process, bytes in/bytes out);
//   roundtrip/socket_floor                the same bytes through a raw length-prefixed ping-pong
//                                         over a Unix socket (separate process);
//   roundtrip/other_plugin/plaintext      only when QOVA_BENCH_OTHER_PLUGIN names another build of
//                                         the plug-in: that build, for comparing two side by side;
//   roundtrip/other_plugin2/plaintext     the same for QOVA_BENCH_OTHER_PLUGIN2 (a third build).
//
// The arguments are <kind>/<bytes>/<callers>. With one caller every call is timed on its own;
// with several, that many threads call at once on one shared connection, each timing its own
// calls. The counters p50_us and p99_us are the median and 99th percentile of the calls'
// latencies in microseconds. Mutual TLS and the floor run with one caller only.
// Each server process is started on first use and stopped at the end, except that a launched
// plug-in is stopped while any other server's benchmark runs (StopPluginsExcept) and started
// again when its own next runs.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/documents.h"
#include "bench/peers/full_io.h"
#include "bench/support.h"
#include "qova/host/launcher.h"
#include "qova/jsontext/json.h"
#include "qova/modelcall/grpc.h"
#include "qova/testing/spawn.h"
#include "qova/testing/unix_socket.h"

namespace {

using qova::bench::Clock;
using qova::bench::Die;

enum Kind { kRecords = 0, kString = 1, kOrders = 2 };
const char* const kKindNames[] = {"records", "string", "orders"};
struct Shape {
  Kind kind;
  std::int64_t bytes;
};
constexpr Shape kShapes[] = {{kString, 16},           {kRecords, 1024},     {kRecords, 64 * 1024},
                             {kRecords, 1024 * 1024}, {kOrders, 64 * 1024}, {kString, 64 * 1024},
                             {kString, 1024 * 1024}};

// What a benchmark sends: the argument list of an Exec and the same JSON text as raw bytes.
struct Payload {
  std::string text;
  qova::any::List args;
};

const Payload& PayloadOf(Kind kind, std::int64_t size) {
  static std::map<std::pair<Kind, std::int64_t>, Payload> cache;
  auto it = cache.find({kind, size});
  if (it == cache.end()) {
    Payload p;
    const auto n = static_cast<std::size_t>(size);
    p.text = kind == kRecords  ? qova::bench::ExactMixed(n)
             : kind == kOrders ? qova::bench::ExactOrders(n)
                               : qova::bench::ExactLongString(n);
    p.args = qova::jsontext::DecodeJSONList(p.text).value();
    it = cache.emplace(std::make_pair(kind, size), std::move(p)).first;
  }
  return it->second;
}

std::vector<double>& SortedPercentiles(benchmark::State& state, std::vector<double>& us,
                                       std::size_t bytes) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return us;
  auto at = [&](double q) {
    std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(us.size())));
    return us[std::min(us.size() - 1, i == 0 ? 0 : i - 1)];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  return us;
}

// Times `call` once per iteration after a short warm-up and reports the latency percentiles.
template <typename Call>
void Measure(benchmark::State& state, std::size_t bytes, Call call) {
  int warmup = bytes >= 1024 * 1024 ? 3 : 20;
  for (int i = 0; i < warmup; ++i) {
    if (!call()) {
      state.SkipWithError("warm-up call failed");
      return;
    }
  }
  std::vector<double> us;
  const auto keep = [&](double seconds) { us.push_back(seconds * 1e6); };
  if (!qova::bench::TimeEachCall(state, call, keep)) return;
  SortedPercentiles(state, us, bytes);
  state.counters["callers"] = 1;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// `callers` threads that call at once on `call(caller)`; one iteration is a burst in which each
// makes its share of calls, timing each. The iteration time is the burst's wall time (the
// latencies are in the counters).
template <typename Call>
void MeasureConcurrent(benchmark::State& state, std::size_t bytes, std::int64_t callers,
                       Call call) {
  const int per_caller = bytes >= 1024 * 1024 ? 2 : bytes >= 64 * 1024 ? 4 : 32;
  std::vector<std::vector<double>> us(static_cast<std::size_t>(callers));
  std::atomic<bool> recording{false};
  qova::bench::Callers set(
      callers,
      [&](std::int64_t i) {
        Clock::time_point t0 = Clock::now();
        bool ok = call(i);
        Clock::time_point t1 = Clock::now();
        if (recording) {
          us[static_cast<std::size_t>(i)].push_back(
              std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        return ok;
      },
      per_caller);
  set.Burst();  // warm-up: every caller's first calls
  recording = true;
  for (auto _ : state) state.SetIterationTime(set.Burst());
  if (set.failures() > 0) {
    state.SkipWithError("call failed");
    return;
  }
  std::vector<double> all;
  for (const auto& v : us) all.insert(all.end(), v.begin(), v.end());
  SortedPercentiles(state, all, bytes);
  state.counters["callers"] = static_cast<double>(callers);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * per_caller * callers * bytes));
}

// One caller or several.
template <typename Call>
void Run(benchmark::State& state, std::size_t bytes, Call call) {
  const std::int64_t callers = state.range(1);
  if (callers <= 1) {
    Measure(state, bytes, [&] { return call(0); });
  } else {
    MeasureConcurrent(state, bytes, callers, call);
  }
}

// --- the plug-in ----------------------------------------------------------------------------

using qova::bench::PluginFixture;

std::map<bool, std::unique_ptr<PluginFixture>>& Plugins() {
  static std::map<bool, std::unique_ptr<PluginFixture>> plugins;
  return plugins;
}

std::unique_ptr<PluginFixture>& OtherPluginSlot(bool second);

// Stops every plug-in fixture but `keep` (none when null) before a benchmark runs. A launched
// plug-in's standard-stream reader waits in gRPC while its plug-in has no call in flight, and a
// thread waiting in gRPC in this process may read the replies of the calls being measured and
// hand them on: each benchmark runs with only its own server's threads here.
void StopPluginsExcept(const PluginFixture* keep) {
  for (auto& [mtls, slot] : Plugins()) {
    if (slot.get() != keep) slot.reset();
  }
  for (bool second : {false, true}) {
    if (OtherPluginSlot(second).get() != keep) OtherPluginSlot(second).reset();
  }
}

PluginFixture& Plugin(bool mtls) {
  auto& slot = Plugins()[mtls];
  StopPluginsExcept(slot.get());
  if (!slot) slot = qova::bench::StartPluginWithModel(mtls);
  return *slot;
}

void BM_Plugin(benchmark::State& state, bool mtls, Kind kind) {
  const Payload& payload = PayloadOf(kind, state.range(0));
  qova::modelcall::Model& model = *Plugin(mtls).model;
  Run(state, payload.text.size(), [&](std::int64_t) {
    auto response = model.Exec("echo", payload.args);
    return response.ok() && response.value() != nullptr;
  });
}

// Other builds of the plug-in, named by QOVA_BENCH_OTHER_PLUGIN and QOVA_BENCH_OTHER_PLUGIN2 (for
// comparing builds side by side in one run): roundtrip/other_plugin/plaintext and
// roundtrip/other_plugin2/plaintext, each registered only when its variable is set. The flag
// picks the second.
constexpr const char* kOtherPluginVariables[2] = {"QOVA_BENCH_OTHER_PLUGIN",
                                                  "QOVA_BENCH_OTHER_PLUGIN2"};

std::unique_ptr<PluginFixture>& OtherPluginSlot(bool second) {
  static std::unique_ptr<PluginFixture> slots[2];
  return slots[second ? 1 : 0];
}

void BM_OtherPlugin(benchmark::State& state, bool second, Kind kind) {
  auto& slot = OtherPluginSlot(second);
  StopPluginsExcept(slot.get());
  if (!slot) {
    qova::host::LaunchOptions options;
    options.path = std::getenv(kOtherPluginVariables[second ? 1 : 0]);
    options.handshake = qova::modelcall::Handshake;
    auto started = qova::host::PluginProcess::Start(std::move(options));
    if (!started.ok()) Die("cannot start the other plug-in: " + started.error().message());
    slot = std::make_unique<PluginFixture>();
    slot->process = std::move(started).value();
    auto model = slot->process->Dispense();
    if (!model.ok()) Die("cannot dispense the other model: " + model.error().message());
    slot->model = model.value();
  }
  const Payload& payload = PayloadOf(kind, state.range(0));
  qova::modelcall::Model& model = *slot->model;
  Run(state, payload.text.size(), [&](std::int64_t) {
    auto response = model.Exec("echo", payload.args);
    return response.ok() && response.value() != nullptr;
  });
}

// --- the hand-written peer -----------------------------------------------------------------

struct HandwrittenFixture {
  std::unique_ptr<qova::bench::HandwrittenPeer> peer;
  std::shared_ptr<qova::modelcall::Model> model;
};

std::unique_ptr<HandwrittenFixture>& HandwrittenSlot() {
  static std::unique_ptr<HandwrittenFixture> slot;
  return slot;
}

void BM_Handwritten(benchmark::State& state, bool, Kind kind) {
  StopPluginsExcept(nullptr);
  auto& slot = HandwrittenSlot();
  if (!slot) {
    slot = std::make_unique<HandwrittenFixture>();
    slot->peer = qova::bench::StartHandwritten("handwritten");
    slot->model = qova::bench::ModelClient(slot->peer->Connect());
  }
  const Payload& payload = PayloadOf(kind, state.range(0));
  qova::modelcall::Model& model = *slot->model;
  Run(state, payload.text.size(), [&](std::int64_t) {
    auto response = model.Exec("echo", payload.args);
    return response.ok() && response.value() != nullptr;
  });
}

// --- the bare gRPC echo --------------------------------------------------------------------

std::map<bool, std::unique_ptr<qova::bench::EchoClient>>& Echoes() {
  static std::map<bool, std::unique_ptr<qova::bench::EchoClient>> echoes;
  return echoes;
}

qova::bench::EchoClient& Echo(bool mtls) {
  auto& slot = Echoes()[mtls];
  if (!slot) slot = qova::bench::StartEchoClient(mtls, mtls ? "echo-tls" : "echo");
  return *slot;
}

void BM_Echo(benchmark::State& state, bool mtls, Kind kind) {
  StopPluginsExcept(nullptr);
  const Payload& payload = PayloadOf(kind, state.range(0));
  qovabench::Echo::Stub& stub = *Echo(mtls).stub;
  qovabench::Blob request;
  request.set_data(payload.text);
  Run(state, payload.text.size(), [&](std::int64_t) {
    grpc::ClientContext context;
    qovabench::Blob reply;
    return stub.Echo(&context, request, &reply).ok() && reply.data().size() == payload.text.size();
  });
}

// --- the socket floor ----------------------------------------------------------------------

struct FloorFixture {
  std::unique_ptr<qova::bench::Child> process;
  int fd = -1;
  ~FloorFixture() {
    if (fd >= 0) close(fd);
  }
};

std::unique_ptr<FloorFixture>& FloorSlot() {
  static std::unique_ptr<FloorFixture> floor;
  return floor;
}

FloorFixture& Floor() {
  auto& slot = FloorSlot();
  if (!slot) {
    slot = std::make_unique<FloorFixture>();
    std::string path = (qova::bench::ScratchDir() / "pong.sock").string();
    slot->process = std::make_unique<qova::bench::Child>(
        std::vector<std::string>{QOVA_SOCKET_PONG, path}, qova::testing::OwnEnvironment(),
        /*keep_stderr=*/true);
    if (slot->process->ReadLine() != "ready") {
      Die(std::string(QOVA_SOCKET_PONG) + " did not start");
    }
    slot->fd = qova::testing::ConnectUnix(path);
    if (slot->fd < 0) Die("cannot connect to the socket peer");
  }
  return *slot;
}

using qovabench::ReadFull;
using qovabench::WriteFull;

void BM_Floor(benchmark::State& state, bool, Kind kind) {
  StopPluginsExcept(nullptr);
  const Payload& payload = PayloadOf(kind, state.range(0));
  int fd = Floor().fd;
  std::uint32_t len = static_cast<std::uint32_t>(payload.text.size());
  std::string message(reinterpret_cast<const char*>(&len), sizeof len);
  message += payload.text;
  std::string reply(message.size(), '\0');
  Measure(state, payload.text.size(), [&] {
    return WriteFull(fd, message.data(), message.size()) &&
           ReadFull(fd, reply.data(), reply.size());
  });
}

void Register(const char* name, void (*fn)(benchmark::State&, bool, Kind), bool flag,
              bool concurrent) {
  for (const Shape& shape : kShapes) {
    for (std::int64_t callers : {1, 16}) {
      if (callers > 1 && !concurrent) continue;
      std::string full = std::string(name) + "/" + kKindNames[shape.kind];
      auto* b = benchmark::RegisterBenchmark(full.c_str(), fn, flag, shape.kind);
      b->Args({shape.bytes, callers});
      b->UseManualTime()->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Register("roundtrip/plugin/plaintext", BM_Plugin, false, true);
  if (std::getenv(kOtherPluginVariables[0]) != nullptr) {
    Register("roundtrip/other_plugin/plaintext", BM_OtherPlugin, false, true);
  }
  if (std::getenv(kOtherPluginVariables[1]) != nullptr) {
    Register("roundtrip/other_plugin2/plaintext", BM_OtherPlugin, true, true);
  }
  Register("roundtrip/handwritten", BM_Handwritten, false, true);
  Register("roundtrip/grpc_echo/plaintext", BM_Echo, false, true);
  Register("roundtrip/plugin/mtls", BM_Plugin, true, false);
  Register("roundtrip/grpc_echo/mtls", BM_Echo, true, false);
  Register("roundtrip/socket_floor", BM_Floor, false, false);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Stop the plug-ins through their controller, then the peers.
  for (auto& [mtls, p] : Plugins()) {
    if (p) {
      p->model.reset();
      (void)p->process->Shutdown();
      p.reset();
    }
  }
  for (bool second : {false, true}) {
    if (auto& other = OtherPluginSlot(second)) {
      other->model.reset();
      (void)other->process->Shutdown();
      other.reset();
    }
  }
  Echoes().clear();
  HandwrittenSlot().reset();
  FloorSlot().reset();
  qova::bench::RemoveScratchDir();
  return 0;
}
