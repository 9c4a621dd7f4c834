// What the benchmarks that start processes share: a scratch directory, child processes with
// pipes, the resident-set figures of a child, certificates, the bare gRPC echo peer, calls timed
// one by one or made by callers in bursts, and the environment a plug-in is started with when a
// benchmark starts it by hand.
#ifndef QOVA_BENCH_SUPPORT_H_
#define QOVA_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers/echo.grpc.pb.h"
#include "qova/certs/certificates.h"
#include "qova/host/launcher.h"
#include "qova/modelcall/grpc.h"

namespace qova::bench {

using Clock = std::chrono::steady_clock;

// Prints "<program>: <what>" and ends the process with status 1.
[[noreturn]] void Die(const std::string& what);

// A directory for sockets and certificate files, made on first use.
const std::filesystem::path& ScratchDir();
// Removes the scratch directory and everything in it (if it was made).
void RemoveScratchDir();

void WriteFile(const std::filesystem::path& path, const std::string& text);

// A fresh self-signed certificate and key (the plug-in's own kind of certificate).
certs::KeyPair NewCertificate();

// A child process with a pipe on standard input (closing it is the peers' stop signal), its
// standard output on a pipe that ReadLine reads, and standard error on /dev/null unless asked
// to keep the benchmark's own.
class Child {
 public:
  // Starts argv[0] (a path) with `env` as its whole environment; dies when it cannot.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        bool keep_stderr = false);
  ~Child();  // closes standard input, kills the child if it still runs, and reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of the child's standard output, without its line feed; empty at its end.
  std::string ReadLine();
  void CloseStdin();
  // Waits for the child to end and gives its wait status.
  int Wait();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
};

// Peak (VmHWM) and current (VmRSS) resident set of a live process, in bytes.
struct Memory {
  std::int64_t peak = 0;
  std::int64_t current = 0;
};
Memory ReadMemory(pid_t pid);

// Channel arguments that give a channel a connection of its own instead of sharing one with
// other channels to the same address.
grpc::ChannelArguments OwnConnection(grpc::ChannelArguments args = {});

// A running bare gRPC echo server on a socket in the scratch directory, and how to reach it.
struct EchoPeer {
  std::unique_ptr<Child> process;
  std::string socket;
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  grpc::ChannelArguments args;

  // A connected channel; with `own_connection`, one that shares its connection with no other.
  std::shared_ptr<grpc::Channel> Connect(bool own_connection = false) const;
};
// Starts the echo server (under mutual TLS when asked; `name` tells its socket apart) and waits
// for its "ready" line. With `time_to_ready`, stores how long that took from just before the
// start.
std::unique_ptr<EchoPeer> StartEcho(bool mtls, const std::string& name,
                                    Clock::duration* time_to_ready = nullptr);

// A started echo server and a stub on one connection to it.
struct EchoClient {
  std::unique_ptr<EchoPeer> peer;
  std::unique_ptr<qovabench::Echo::Stub> stub;
};
// StartEcho and the stub.
std::unique_ptr<EchoClient> StartEchoClient(bool mtls, const std::string& name);

// A running hand-written peer (peers/handwritten_server.cc: plain gRPC, simdjson, RapidJSON)
// on a socket in the scratch directory. It serves the plug-in's model contract, so the host's
// model client calls it exactly as it calls the plug-in.
struct HandwrittenPeer {
  std::unique_ptr<Child> process;
  std::string socket;

  // A connected channel; with `own_connection`, one that shares its connection with no other.
  std::shared_ptr<grpc::Channel> Connect(bool own_connection = false) const;
};
// Starts the hand-written peer (`name` tells its socket apart) and waits for its "ready" line.
std::unique_ptr<HandwrittenPeer> StartHandwritten(const std::string& name);

// The iterations of a manual-time benchmark, each the time of one `call()`, handed to
// `seen(seconds)` as well. A call that fails skips the benchmark with "call failed" and ends the
// loop; gives whether every call succeeded.
template <typename Call, typename Seen>
bool TimeEachCall(benchmark::State& state, Call&& call, Seen&& seen) {
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    bool ok = call();
    Clock::time_point t1 = Clock::now();
    if (!ok) {
      state.SkipWithError("call failed");
      return false;
    }
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    seen(seconds);
  }
  return true;
}

// `n` threads that each run `call(caller)` `per_caller` times per burst, all starting together
// (caller is 0 to n - 1). A call that fails is counted.
class Callers {
 public:
  Callers(std::int64_t n, std::function<bool(std::int64_t caller)> call,
          std::int64_t per_caller = 1);
  ~Callers();
  Callers(const Callers&) = delete;
  Callers& operator=(const Callers&) = delete;

  // Between bursts only (the barriers order it with the callers' reads).
  void set_per_caller(std::int64_t n) { per_caller_ = n; }
  std::int64_t calls_per_burst() const { return per_caller_ * n_; }

  // One burst; its wall time in seconds. What the calls wrote is visible when it returns.
  double Burst();
  // Failed calls so far, bursts of warm-up included.
  std::int64_t failures() const { return failures_.load(); }

 private:
  std::function<bool(std::int64_t)> call_;
  std::int64_t per_caller_;
  std::int64_t n_;
  std::barrier<> start_;
  std::barrier<> done_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> failures_{0};
  std::vector<std::thread> threads_;
};

// The host's model client (ClientGRPC) on `channel`, as the launcher makes it for a plug-in.
std::shared_ptr<modelcall::Model> ModelClient(std::shared_ptr<grpc::Channel> channel);

// The `user` plug-in started by the host's launcher, under automatic mutual TLS when asked;
// dies when it cannot start.
std::unique_ptr<host::PluginProcess> StartPlugin(bool mtls = false);

// A started plug-in and the model dispensed from it.
struct PluginFixture {
  std::unique_ptr<host::PluginProcess> process;
  std::shared_ptr<modelcall::Model> model;
};
// StartPlugin and the model; dies when it cannot dispense it.
std::unique_ptr<PluginFixture> StartPluginWithModel(bool mtls = false);

// The environment a plug-in is started with by hand: the host's, with the cookie, the accepted
// protocol version 1, TMPDIR pointing at the scratch directory and, when `client_cert_pem` is
// not empty, the host's certificate for mutual TLS. Variables the plug-in would read from an
// earlier run (its log directory, other plug-in settings) are left out.
std::vector<std::string> PluginEnvironment(const std::string& client_cert_pem = "");

// Payload texts of exactly `size` bytes as the host's writer puts them on the wire (so the
// text is its own encoding): the mixed records or the string-heavy document of documents.h,
// cut short and padded by a last string element to the exact length.
std::string ExactMixed(std::size_t size);
// Orders (nested records), the same way.
std::string ExactOrders(std::size_t size);
std::string ExactStrings(std::size_t size);
// One long string of plain words (no escapes), as an argument list of exactly `size` bytes.
std::string ExactLongString(std::size_t size);

}  // namespace qova::bench

#endif  // QOVA_BENCH_SUPPORT_H_
