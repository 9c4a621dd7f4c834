// Calls per second with several callers at once, plaintext, against three servers side by
// side: the real `user` plug-in (Exec through ClientGRPC, started by qova::host::PluginProcess),
// the hand-written peer (the same Exec through the same client; plain gRPC, simdjson,
// RapidJSON) and the bare gRPC echo (the same bytes in and out, no JSON).
//
//   throughput/<shared|own>/call/<callers>, throughput/<shared|own>/<payload>/<bytes>/<callers>
//
// "shared": every caller uses one channel (one connection) per server; "own": each caller has a
// channel and a connection of its own. Payloads: a typical call's arguments of about 100 bytes
// ("call"), and records and one long string as in the round-trip benchmark.
//
// The callers are threads that live for the whole benchmark, one set per server. A burst
// releases one set at once and ends when each caller has made its share of calls; the share is
// set once, in the warm-up, so that a burst lasts about --burst_ms milliseconds (default 50).
// One iteration is a round: one burst against each server, in an order that rotates from round
// to round, so that the machine's drift reaches all three alike. The counters are the median
// calls per second of each server over the rounds, and the minimum, median and maximum over the
// rounds of the plug-in's rate over each peer's rate in the same round.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/documents.h"
#include "bench/support.h"
#include "qova/host/launcher.h"
#include "qova/jsontext/json.h"
#include "qova/modelcall/grpc.h"

namespace {

using qova::bench::Clock;

double burst_seconds = 0.05;

using qova::bench::Callers;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

enum Payload { kCall = 0, kRecords = 1, kString = 2 };

struct Case {
  const char* name;
  Payload payload;
  std::int64_t bytes;
  std::int64_t callers;
};
constexpr Case kCases[] = {
    {"call", kCall, 0, 1},
    {"call", kCall, 0, 4},
    {"call", kCall, 0, 16},
    {"records", kRecords, 1024, 16},
    {"records", kRecords, 64 * 1024, 16},
    {"records", kRecords, 1024 * 1024, 16},
    {"string", kString, 64 * 1024, 16},
    {"string", kString, 1024 * 1024, 16},
};

std::string PayloadText(const Case& c) {
  switch (c.payload) {
    case kRecords:
      return qova::bench::ExactMixed(static_cast<std::size_t>(c.bytes));
    case kString:
      return qova::bench::ExactLongString(static_cast<std::size_t>(c.bytes));
    case kCall:
      break;
  }
  return qova::jsontext::EncodeJSON(
             qova::any::Variant::FromList(
                 qova::jsontext::DecodeJSONList(qova::bench::SmallCall()).value()))
      .value();
}

// --- the servers ---------------------------------------------------------------------------

std::unique_ptr<qova::host::PluginProcess>& PluginSlot() {
  static std::unique_ptr<qova::host::PluginProcess> slot;
  return slot;
}

std::unique_ptr<qova::bench::HandwrittenPeer>& HandwrittenSlot() {
  static std::unique_ptr<qova::bench::HandwrittenPeer> slot;
  return slot;
}

std::unique_ptr<qova::bench::EchoPeer>& EchoSlot() {
  static std::unique_ptr<qova::bench::EchoPeer> slot;
  return slot;
}

std::shared_ptr<grpc::Channel> PluginChannel(bool own) {
  auto& slot = PluginSlot();
  if (!slot) slot = qova::bench::StartPlugin();
  if (!own) return slot->channel();
  auto channel =
      grpc::CreateCustomChannel("unix:" + slot->handshake().address,
                                grpc::InsecureChannelCredentials(), qova::bench::OwnConnection());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    qova::bench::Die("cannot connect to the plug-in");
  }
  return channel;
}

// The calls of one server: a model client (or an echo stub) per caller, all on one channel or
// each on its own.
std::function<bool(std::int64_t)> ModelCalls(
    std::function<std::shared_ptr<grpc::Channel>()> connect, bool own, std::int64_t callers,
    const std::string& text) {
  auto models = std::make_shared<std::vector<std::shared_ptr<qova::modelcall::Model>>>();
  std::shared_ptr<grpc::Channel> shared = own ? nullptr : connect();
  for (std::int64_t i = 0; i < callers; ++i) {
    models->push_back(qova::bench::ModelClient(own ? connect() : shared));
  }
  auto args = std::make_shared<const qova::any::List>(qova::jsontext::DecodeJSONList(text).value());
  return [models, args](std::int64_t caller) {
    auto response = (*models)[static_cast<std::size_t>(caller)]->Exec("echo", *args);
    return response.ok() && response.value() != nullptr;
  };
}

std::function<bool(std::int64_t)> EchoCalls(bool own, std::int64_t callers,
                                            const std::string& text) {
  auto& peer = EchoSlot();
  if (!peer) peer = qova::bench::StartEcho(false, "throughput-echo");
  auto stubs = std::make_shared<std::vector<std::unique_ptr<qovabench::Echo::Stub>>>();
  std::shared_ptr<grpc::Channel> shared = own ? nullptr : peer->Connect(false);
  for (std::int64_t i = 0; i < callers; ++i) {
    stubs->push_back(qovabench::Echo::NewStub(own ? peer->Connect(true) : shared));
  }
  auto request = std::make_shared<qovabench::Blob>();
  request->set_data(text);
  return [stubs, request](std::int64_t caller) {
    grpc::ClientContext context;
    qovabench::Blob reply;
    return (*stubs)[static_cast<std::size_t>(caller)]->Echo(&context, *request, &reply).ok() &&
           reply.data().size() == request->data().size();
  };
}

void BM_Throughput(benchmark::State& state, bool own, Case c) {
  const std::string text = PayloadText(c);
  auto& hw = HandwrittenSlot();
  if (!hw) hw = qova::bench::StartHandwritten("throughput-handwritten");
  enum { kPlugin, kHandwritten, kEcho };
  std::vector<std::unique_ptr<Callers>> sets;
  sets.push_back(std::make_unique<Callers>(
      c.callers, ModelCalls([own] { return PluginChannel(own); }, own, c.callers, text)));
  sets.push_back(std::make_unique<Callers>(
      c.callers,
      ModelCalls([own, &hw] { return hw->Connect(own); }, own, c.callers, text)));
  sets.push_back(std::make_unique<Callers>(c.callers, EchoCalls(own, c.callers, text)));

  // Warm-up (connections, threads, allocators), then a burst size from the slowest server's
  // time for a few calls each (its fastest of three probes: a probe that the machine's load
  // slowed down would make every burst too short), then a warm-up at that size.
  const std::int64_t probe = 2;
  double slowest = 0;
  for (auto& set : sets) {
    set->set_per_caller(probe);
    set->Burst();
    double fastest = set->Burst();
    for (int k = 0; k < 2; ++k) fastest = std::min(fastest, set->Burst());
    slowest = std::max(slowest, fastest);
  }
  const auto per_caller = static_cast<std::int64_t>(
      std::clamp(std::ceil(probe * burst_seconds / std::max(slowest, 1e-6)), 1.0, 1e6));
  for (auto& set : sets) {
    set->set_per_caller(per_caller);
    set->Burst();
  }

  std::vector<double> rate[3], vs_handwritten, vs_echo;
  std::int64_t round = 0;
  for (auto _ : state) {
    double seconds[3] = {};
    double total = 0;
    for (int k = 0; k < 3; ++k) {
      int which = static_cast<int>((round + k) % 3);
      seconds[which] = sets[static_cast<std::size_t>(which)]->Burst();
      total += seconds[which];
    }
    ++round;
    for (int which = 0; which < 3; ++which) {
      rate[which].push_back(static_cast<double>(sets[0]->calls_per_burst()) / seconds[which]);
    }
    vs_handwritten.push_back(rate[kPlugin].back() / rate[kHandwritten].back());
    vs_echo.push_back(rate[kPlugin].back() / rate[kEcho].back());
    state.SetIterationTime(total);
  }
  for (auto& set : sets) {
    if (set->failures() > 0) {
      state.SkipWithError("calls failed");
      return;
    }
  }
  auto spread = [&](const char* name, std::vector<double>& v) {
    state.counters[std::string(name) + "_min"] = *std::min_element(v.begin(), v.end());
    state.counters[std::string(name) + "_median"] = Median(v);
    state.counters[std::string(name) + "_max"] = *std::max_element(v.begin(), v.end());
  };
  state.counters["plugin_cps"] = Median(rate[kPlugin]);
  state.counters["handwritten_cps"] = Median(rate[kHandwritten]);
  state.counters["echo_cps"] = Median(rate[kEcho]);
  spread("ratio_handwritten", vs_handwritten);
  spread("ratio_echo", vs_echo);
  state.counters["rounds"] = static_cast<double>(round);
  state.counters["calls_per_burst"] = static_cast<double>(sets[0]->calls_per_burst());
  state.counters["callers"] = static_cast<double>(c.callers);
  state.counters["payload_bytes"] = static_cast<double>(text.size());
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // --burst_ms=N, read before Google Benchmark sees the arguments.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.rfind("--burst_ms=", 0) == 0) {
      burst_seconds = std::strtod(argv[i] + 11, nullptr) / 1e3;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  for (bool own : {false, true}) {
    for (const Case& c : kCases) {
      std::string name = std::string("throughput/") + (own ? "own/" : "shared/") + c.name + "/" +
                         (c.bytes > 0 ? std::to_string(c.bytes) + "/" : "") +
                         std::to_string(c.callers);
      benchmark::RegisterBenchmark(name.c_str(), BM_Throughput, own, c)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }

  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (auto& p = PluginSlot()) {
    (void)p->Shutdown();
    p.reset();
  }
  HandwrittenSlot().reset();
  EchoSlot().reset();
  qova::bench::RemoveScratchDir();
  return 0;
}
