// Start-up, shutdown and memory of the plug-in process against the bare gRPC echo server.
//
//   startup/plugin/{plaintext,mtls}     exec of the real `user` executable (posix_spawn with
//                                       the host's environment variables) until its handshake
//                                       line has been read; then, after connecting, the
//                                       controller's Shutdown call until the process has been
//                                       reaped;
//   startup/grpc_echo/{plaintext,mtls}  exec of the bare echo server until its "ready" line
//                                       (printed once the server is listening); then, after
//                                       connecting, closing its standard input (its stop
//                                       signal) until it has been reaped.
//   The iteration time is the start-up; the counters startup_p50_us and shutdown_p50_us are
//   the medians of the iterations.
//
//   stop/plugin/{idle,reply_300KB,stuck_call}
//                                       a plug-in started and connected through
//                                       qova::host::PluginProcess, then left idle, or after one
//                                       call whose reply is 300 KB (larger than the socket's
//                                       send buffer), or with a call stuck in the model past its
//                                       deadline (the busy model, working for 10 s): the
//                                       iteration time is PluginProcess::Shutdown (the
//                                       controller's Shutdown until the process is reaped and
//                                       its output handed over); release_p50_us is destroying
//                                       the model and the PluginProcess after it.
//   stop/pool/calls_256KiB              a pool of two processes after 20 calls of 256 KiB from
//                                       two callers: the iteration time is destroying the Pool.
//
//   memory/plugin, memory/grpc_echo     a fresh process each iteration (the plug-in through
//                                       qova::host::PluginProcess): peak resident set (VmHWM)
//                                       once started and connected and left idle for a moment,
//                                       then again after one echo of a string-heavy payload of
//                                       kPayload bytes. The iteration time is that call.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "grpc_controller.grpc.pb.h"
#include "qova/host/launcher.h"
#include "qova/host/pool.h"
#include "qova/jsontext/json.h"
#include "qova/modelcall/grpc.h"

namespace {

using qova::bench::Clock;

// A 4 MiB string-heavy payload, less the little that the plug-in's reply envelope needs to stay
// within gRPC's default 4 MiB message limit.
constexpr std::int64_t kPayload = 4 * 1024 * 1024 - 64;
constexpr auto kIdleSettle = std::chrono::milliseconds(200);

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::shared_ptr<grpc::Channel> ConnectOrDie(const std::string& address,
                                            std::shared_ptr<grpc::ChannelCredentials> creds,
                                            const grpc::ChannelArguments& args) {
  auto channel = grpc::CreateCustomChannel("unix:" + address, std::move(creds),
                                           qova::bench::OwnConnection(args));
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    qova::bench::Die("cannot connect to " + address);
  }
  return channel;
}

// --- start-up and shutdown -------------------------------------------------------------------

void BM_PluginStartup(benchmark::State& state, bool mtls) {
  qova::certs::KeyPair client;
  if (mtls) client = qova::bench::NewCertificate();
  const std::vector<std::string> env = qova::bench::PluginEnvironment(client.certificate_pem);
  std::vector<double> startup, shutdown;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    qova::bench::Child child({QOVA_USER_PLUGIN}, env);
    std::string line = child.ReadLine();
    Clock::duration started = Clock::now() - t0;
    state.SetIterationTime(std::chrono::duration<double>(started).count());
    startup.push_back(Micros(started));

    auto parsed = qova::host::ParseHandshakeLine(line, {1}, mtls);
    if (!parsed.ok()) {
      state.SkipWithError(("bad handshake line: " + parsed.error().message()).c_str());
      return;
    }
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    grpc::ChannelArguments args;
    if (mtls) {
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = *qova::host::HandshakeCertificatePEM(parsed.value().certificate);
      ssl.pem_private_key = client.private_key_pem;
      ssl.pem_cert_chain = client.certificate_pem;
      creds = grpc::SslCredentials(ssl);
      args.SetSslTargetNameOverride("localhost");
    }
    auto channel = ConnectOrDie(parsed.value().address, creds, args);
    auto stub = plugin::GRPCController::NewStub(channel);

    Clock::time_point t1 = Clock::now();
    {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      plugin::Empty request, reply;
      (void)stub->Shutdown(&context, request, &reply);  // the reply never comes
    }
    int status = child.Wait();
    shutdown.push_back(Micros(Clock::now() - t1));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the plug-in did not exit with status 0");
      return;
    }
  }
  state.counters["startup_p50_us"] = Median(startup);
  state.counters["shutdown_p50_us"] = Median(shutdown);
}

void BM_EchoStartup(benchmark::State& state, bool mtls) {
  std::vector<double> startup, shutdown;
  int n = 0;
  for (auto _ : state) {
    Clock::duration started;
    auto peer = qova::bench::StartEcho(mtls, "startup-echo" + std::to_string(n++), &started);
    state.SetIterationTime(std::chrono::duration<double>(started).count());
    startup.push_back(Micros(started));
    auto channel = ConnectOrDie(peer->socket, peer->credentials, peer->args);

    Clock::time_point t1 = Clock::now();
    peer->process->CloseStdin();
    peer->process->Wait();
    shutdown.push_back(Micros(Clock::now() - t1));
  }
  state.counters["startup_p50_us"] = Median(startup);
  state.counters["shutdown_p50_us"] = Median(shutdown);
}

// --- stopping -----------------------------------------------------------------------------------

enum class StopCase { kIdle, kReply300KB, kStuckCall };

qova::host::LaunchOptions StopLaunchOptions(const char* path) {
  qova::host::LaunchOptions options;
  options.path = path;
  options.handshake = qova::modelcall::Handshake;
  options.env = {"TMPDIR=" + qova::bench::ScratchDir().string()};
  return options;
}

// A plug-in started and connected through the launcher, and its model. Empty, with the reason
// given to `state`, when either failed.
struct StartedPlugin {
  std::unique_ptr<qova::host::PluginProcess> process;
  std::shared_ptr<qova::modelcall::Model> model;
};

std::optional<StartedPlugin> StartOrSkip(benchmark::State& state, const char* path) {
  auto started = qova::host::PluginProcess::Start(StopLaunchOptions(path));
  if (!started.ok()) {
    state.SkipWithError(("cannot start the plug-in: " + started.error().message()).c_str());
    return std::nullopt;
  }
  StartedPlugin p{std::move(started).value(), nullptr};
  auto model = p.process->Dispense();
  if (!model.ok()) {
    state.SkipWithError("cannot dispense the model");
    return std::nullopt;
  }
  p.model = model.value();
  return p;
}

void BM_PluginStop(benchmark::State& state, StopCase what) {
  // The echo of one 300 KB text: the reply is a little larger still.
  const qova::any::List big =
      qova::jsontext::DecodeJSONList("[\"" + std::string(300 * 1000, 'x') + "\"]").value();
  std::vector<double> release;
  for (auto _ : state) {
    const char* path = what == StopCase::kStuckCall ? QOVA_BUSY_MODEL : QOVA_USER_PLUGIN;
    std::optional<StartedPlugin> started = StartOrSkip(state, path);
    if (!started) return;
    std::unique_ptr<qova::host::PluginProcess>& process = started->process;
    std::shared_ptr<qova::modelcall::Model>& model = started->model;
    if (what == StopCase::kReply300KB) {
      auto response = model->Exec("echo", big);
      if (!response.ok()) {
        state.SkipWithError(("echo failed: " + response.error().message()).c_str());
        return;
      }
    } else if (what == StopCase::kStuckCall) {
      // 10 s of work with a 50 ms deadline: the host gives up on it, the model goes on.
      qova::modelcall::CallOptions options;
      options.timeout = std::chrono::milliseconds(50);
      (void)qova::modelcall::ExecWithOptions(
          *model, "work", qova::jsontext::DecodeJSONList("[1e7]").value(), options);
    }
    Clock::time_point t0 = Clock::now();
    auto exit = process->Shutdown();
    Clock::time_point t1 = Clock::now();
    model.reset();
    process.reset();
    release.push_back(Micros(Clock::now() - t1));
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (!exit.ok() || exit->signaled || exit->code != 0) {
      state.SkipWithError("the plug-in did not exit with status 0");
      return;
    }
  }
  state.counters["release_p50_us"] = Median(release);
}

void BM_PoolRelease(benchmark::State& state) {
  const qova::any::List args =
      qova::jsontext::DecodeJSONList("[\"" + std::string(256 * 1024, 'x') + "\"]").value();
  for (auto _ : state) {
    qova::host::PoolOptions options;
    options.launch = StopLaunchOptions(QOVA_USER_PLUGIN);
    options.processes = 2;
    auto started = qova::host::Pool::Start(std::move(options));
    if (!started.ok()) {
      state.SkipWithError(("cannot start the pool: " + started.error().message()).c_str());
      return;
    }
    std::unique_ptr<qova::host::Pool> pool = std::move(started).value();
    std::atomic<int> failed{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 2; ++c) {
      callers.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          if (!pool->Exec("echo", args).ok()) ++failed;
        }
      });
    }
    for (auto& t : callers) t.join();
    if (failed > 0) {
      state.SkipWithError("a call through the pool failed");
      return;
    }
    Clock::time_point t0 = Clock::now();
    pool.reset();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

// --- memory ------------------------------------------------------------------------------------

const std::string& PayloadText() {
  static const std::string text = qova::bench::ExactStrings(kPayload);
  return text;
}

void Report(benchmark::State& state, const qova::bench::Memory& idle,
            const qova::bench::Memory& busy) {
  state.counters["idle_peak_bytes"] = static_cast<double>(idle.peak);
  state.counters["idle_rss_bytes"] = static_cast<double>(idle.current);
  state.counters["echo_peak_bytes"] = static_cast<double>(busy.peak);
  state.counters["payload_bytes"] = static_cast<double>(kPayload);
}

void BM_PluginMemory(benchmark::State& state) {
  const qova::any::List args = qova::jsontext::DecodeJSONList(PayloadText()).value();
  qova::bench::Memory idle, busy;
  for (auto _ : state) {
    std::optional<StartedPlugin> started = StartOrSkip(state, QOVA_USER_PLUGIN);
    if (!started) return;
    std::unique_ptr<qova::host::PluginProcess>& process = started->process;
    std::shared_ptr<qova::modelcall::Model>& model = started->model;
    std::this_thread::sleep_for(kIdleSettle);
    idle = qova::bench::ReadMemory(process->pid());

    Clock::time_point t0 = Clock::now();
    auto response = model->Exec("echo", args);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    busy = qova::bench::ReadMemory(process->pid());
    bool ok = response.ok() && response.value() != nullptr;
    model.reset();
    (void)process->Shutdown();
    if (!ok) {
      state.SkipWithError(("echo failed: " + (response.ok() ? std::string("no response")
                                                             : response.error().message()))
                              .c_str());
      return;
    }
  }
  Report(state, idle, busy);
}

void BM_EchoMemory(benchmark::State& state) {
  qovabench::Blob request;
  request.set_data(PayloadText());
  qova::bench::Memory idle, busy;
  int n = 0;
  for (auto _ : state) {
    auto peer = qova::bench::StartEcho(false, "memory-echo" + std::to_string(n++));
    auto stub = qovabench::Echo::NewStub(peer->Connect(true));
    std::this_thread::sleep_for(kIdleSettle);
    idle = qova::bench::ReadMemory(peer->process->pid());

    Clock::time_point t0 = Clock::now();
    grpc::ClientContext context;
    qovabench::Blob reply;
    bool ok = stub->Echo(&context, request, &reply).ok() &&
              reply.data().size() == request.data().size();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    busy = qova::bench::ReadMemory(peer->process->pid());
    if (!ok) {
      state.SkipWithError("echo failed");
      return;
    }
  }
  Report(state, idle, busy);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  for (bool mtls : {false, true}) {
    const char* mode = mtls ? "mtls" : "plaintext";
    benchmark::RegisterBenchmark((std::string("startup/plugin/") + mode).c_str(),
                                 BM_PluginStartup, mtls)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("startup/grpc_echo/") + mode).c_str(),
                                 BM_EchoStartup, mtls)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  const std::pair<const char*, StopCase> stops[] = {{"stop/plugin/idle", StopCase::kIdle},
                                                    {"stop/plugin/reply_300KB", StopCase::kReply300KB},
                                                    {"stop/plugin/stuck_call", StopCase::kStuckCall}};
  for (const auto& [name, what] : stops) {
    benchmark::RegisterBenchmark(name, BM_PluginStop, what)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("stop/pool/calls_256KiB", BM_PoolRelease)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  // One fresh process per iteration: its peak is its own.
  benchmark::RegisterBenchmark("memory/plugin", BM_PluginMemory)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("memory/grpc_echo", BM_EchoMemory)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qova::bench::RemoveScratchDir();
  return 0;
}
