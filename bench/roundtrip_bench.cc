// Round-trip latency of one call, from the host's side of a Unix socket, for four payload sizes:
//
//   roundtrip/plugin/{plaintext,mtls}  Exec through ClientGRPC to the real `user` executable,
//                                      launched by qova::host::PluginProcess;
//   roundtrip/grpc_echo/{plaintext,mtls}  the same bytes through a bare gRPC echo server (same
//                                      gRPC library, separate process, bytes in/bytes out);
//   roundtrip/socket_floor             the same bytes through a raw length-prefixed ping-pong
//                                      over a Unix socket (separate process).
//
// Every call is timed on its own; the benchmark's time is the mean and the counters p50_us and
// p99_us are the median and 99th percentile of the calls' latencies in microseconds.
// Each server process is started once, on first use, and stopped at the end.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/documents.h"
#include "bench/support.h"
#include "qova/grpc/grpc.h"
#include "qova/host/launcher.h"
#include "qova/jsontext/json.h"

namespace {

using qova::bench::Clock;
using qova::bench::Die;

constexpr std::int64_t kSizes[] = {16, 1024, 64 * 1024, 1024 * 1024};

// What a benchmark sends: the argument list of an Exec and the same JSON text as raw bytes.
struct Payload {
  std::string text;
  qova::any::List args;
};

const Payload& PayloadOf(std::int64_t size) {
  static std::map<std::int64_t, Payload> cache;
  auto it = cache.find(size);
  if (it == cache.end()) {
    Payload p;
    p.args = qova::jsontext::DecodeJSONList(qova::bench::RoundTripPayload(size)).value();
    p.text = qova::jsontext::EncodeJSON(qova::any::Variant::FromList(p.args)).value();
    it = cache.emplace(size, std::move(p)).first;
  }
  return it->second;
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
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    bool ok = call();
    Clock::time_point t1 = Clock::now();
    if (!ok) {
      state.SkipWithError("call failed");
      return;
    }
    double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    us.push_back(seconds * 1e6);
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  auto at = [&](double q) {
    std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(us.size())));
    return us[std::min(us.size() - 1, i == 0 ? 0 : i - 1)];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// --- the plug-in ----------------------------------------------------------------------------

using qova::bench::PluginFixture;

std::map<bool, std::unique_ptr<PluginFixture>>& Plugins() {
  static std::map<bool, std::unique_ptr<PluginFixture>> plugins;
  return plugins;
}

PluginFixture& Plugin(bool mtls) {
  auto& slot = Plugins()[mtls];
  if (!slot) slot = qova::bench::StartPluginWithModel(mtls);
  return *slot;
}

void BM_Plugin(benchmark::State& state, bool mtls) {
  const Payload& payload = PayloadOf(state.range(0));
  qova::grpc::Model& model = *Plugin(mtls).model;
  Measure(state, payload.text.size(), [&] {
    auto response = model.Exec("echo", payload.args);
    return response.ok() && response.value() != nullptr;
  });
}

// --- the bare gRPC echo --------------------------------------------------------------------

struct EchoFixture {
  std::unique_ptr<qova::bench::EchoPeer> peer;
  std::unique_ptr<qovabench::Echo::Stub> stub;
};

std::map<bool, std::unique_ptr<EchoFixture>>& Echoes() {
  static std::map<bool, std::unique_ptr<EchoFixture>> echoes;
  return echoes;
}

EchoFixture& Echo(bool mtls) {
  auto& slot = Echoes()[mtls];
  if (!slot) {
    slot = std::make_unique<EchoFixture>();
    slot->peer = qova::bench::StartEcho(mtls, mtls ? "echo-tls" : "echo");
    slot->stub = qovabench::Echo::NewStub(slot->peer->Connect());
  }
  return *slot;
}

void BM_Echo(benchmark::State& state, bool mtls) {
  const Payload& payload = PayloadOf(state.range(0));
  qovabench::Echo::Stub& stub = *Echo(mtls).stub;
  qovabench::Blob request;
  request.set_data(payload.text);
  Measure(state, payload.text.size(), [&] {
    ::grpc::ClientContext context;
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
        std::vector<std::string>{QOVA_SOCKET_PONG, path}, qova::bench::HostEnvironment(),
        /*keep_stderr=*/true);
    if (slot->process->ReadLine() != "ready") {
      Die(std::string(QOVA_SOCKET_PONG) + " did not start");
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    slot->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(slot->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Die("cannot connect to the socket peer");
    }
  }
  return *slot;
}

bool ReadFull(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void BM_Floor(benchmark::State& state) {
  const Payload& payload = PayloadOf(state.range(0));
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

void Register(const char* name, void (*fn)(benchmark::State&, bool), bool mtls) {
  auto* b = benchmark::RegisterBenchmark(name, fn, mtls);
  for (std::int64_t size : kSizes) b->Arg(size);
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Register("roundtrip/plugin/plaintext", BM_Plugin, false);
  Register("roundtrip/plugin/mtls", BM_Plugin, true);
  Register("roundtrip/grpc_echo/plaintext", BM_Echo, false);
  Register("roundtrip/grpc_echo/mtls", BM_Echo, true);
  auto* floor = benchmark::RegisterBenchmark("roundtrip/socket_floor", BM_Floor);
  for (std::int64_t size : kSizes) floor->Arg(size);
  floor->UseManualTime()->Unit(benchmark::kMicrosecond);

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
  Echoes().clear();
  FloorSlot().reset();
  qova::bench::RemoveScratchDir();
  return 0;
}
