// A host that floods the plug-in's broker stream while model calls go on.
//
// The host starts the `user` plug-in through qova::host, starts kCallers threads that call Exec
// without pause and check every reply byte for byte, and, once their latencies have settled,
// opens one broker stream on the same connection and writes --messages ConnInfo messages with
// distinct service ids as fast as the plug-in takes them. Nobody connects, so every message
// waits in the plug-in for its time to run out. The host then half-closes the stream: the
// plug-in ends it with "EOF" only after it has taken every message before the end, so that is
// when all were taken.
//
// Measured, with the bounds that the plug-in must keep:
//   - all messages taken within 5 s of the first write;
//   - the plug-in's threads (/proc/<pid>/task) at most 8 above the count before the flood, at
//     every sample during it (every 5 ms);
//   - its resident set at most 64 MiB above the figure before the flood (the largest sample,
//     or its VmHWM, whichever is larger), and within 8 MiB of it 5 s after the last message
//     was taken;
//   - model calls all exact, and their p99 during the flood at most twice the p99 of the same
//     callers just before it;
//   - Shutdown afterwards ends the plug-in with status 0.
//
// Writes the table to --markdown (a section of bench/RESULTS.md) and to standard output.
// Exits 1 when a call was wrong or failed, the stream did not end with "EOF", or Shutdown did
// not give status 0; a missed bound is reported, not an exit status.
//
//   qova_flood_bench [--messages=N] [--baseline_ms=MS] [--markdown=PATH]
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "grpc_broker.grpc.pb.h"
#include "qova/grpc/grpc.h"
#include "qova/host/launcher.h"

namespace {

using qova::bench::Clock;
using qova::bench::Die;

constexpr int kCallers = 8;
constexpr auto kSample = std::chrono::milliseconds(5);
constexpr auto kSettleAfter = std::chrono::seconds(5);
constexpr auto kTakenWithin = std::chrono::seconds(5);
constexpr int kMaxExtraThreads = 8;
constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kMaxGrowth = 64 * kMiB;
constexpr std::int64_t kMaxLeft = 8 * kMiB;
constexpr double kMaxP99Ratio = 2.0;

int ThreadCount(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
  return v[i];
}

// Which phase a call's latency belongs to.
enum Phase { kWarmUp, kBaseline, kFlood, kAfter, kPhases };

// kCallers threads calling Exec on one model client each, until Stop.
class ModelCallers {
 public:
  explicit ModelCallers(const std::shared_ptr<::grpc::Channel>& channel) {
    for (int c = 0; c < kCallers; ++c) {
      models_.push_back(qova::bench::ModelClient(channel));
      seen_.emplace_back(kPhases);
    }
    for (int c = 0; c < kCallers; ++c) threads_.emplace_back([this, c] { Run(c); });
  }
  ~ModelCallers() { Stop(); }

  void set_phase(Phase phase) { phase_.store(phase); }
  void Stop() {
    stop_.store(true);
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // After Stop.
  std::vector<double> Latencies(Phase phase) const {
    std::vector<double> all;
    for (const auto& caller : seen_)
      all.insert(all.end(), caller[phase].begin(), caller[phase].end());
    return all;
  }
  std::int64_t calls() const { return calls_.load(); }
  std::int64_t wrong() const { return wrong_.load(); }
  const std::string& first_wrong() const { return first_wrong_; }

 private:
  void Run(int c) {
    for (std::int64_t n = 0; !stop_.load(std::memory_order_relaxed); ++n) {
      const std::string seq = std::to_string(n);
      const std::string expected = "{\"args\":[" + std::to_string(c) + "," + seq + ",\"x" + seq +
                                   "\"],\"name\":\"flood" + std::to_string(c) + "\"}";
      const Phase phase = phase_.load(std::memory_order_relaxed);
      const Clock::time_point t0 = Clock::now();
      auto reply = models_[c]->Exec(
          "flood" + std::to_string(c),
          qova::grpc::MakeArgs({std::int64_t{c}, std::int64_t{n}, qova::any::Variant("x" + seq)}));
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      calls_.fetch_add(1, std::memory_order_relaxed);
      std::string got;
      if (!reply.ok()) {
        got = "error: " + reply.error().message();
      } else if (reply.value() == nullptr || reply.value()->Type != "map" ||
                 reply.value()->Bytes == nullptr) {
        got = "no map";
      } else {
        got.assign(reply.value()->Bytes->begin(), reply.value()->Bytes->end());
      }
      if (got != expected) {
        if (wrong_.fetch_add(1) == 0) first_wrong_ = "expected " + expected + ", got " + got;
        continue;
      }
      seen_[c][phase].push_back(seconds);
    }
  }

  std::vector<std::shared_ptr<qova::grpc::Model>> models_;
  std::vector<std::vector<std::vector<double>>> seen_;  // [caller][phase], each its caller's
  std::atomic<Phase> phase_{kWarmUp};
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> calls_{0};
  std::atomic<std::int64_t> wrong_{0};
  std::string first_wrong_;  // written once, by the first wrong call; read after Stop
  std::vector<std::thread> threads_;
};

// Samples the plug-in's threads and resident set until Stop.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~Sampler() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int max_threads() const { return max_threads_; }
  std::int64_t max_rss() const { return max_rss_; }

 private:
  void Run() {
    while (!stop_.load()) {
      max_threads_ = std::max(max_threads_, ThreadCount(pid_));
      max_rss_ = std::max(max_rss_, qova::bench::ReadMemory(pid_).current);
      std::this_thread::sleep_for(kSample);
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  int max_threads_ = 0;       // read after Stop
  std::int64_t max_rss_ = 0;  // read after Stop
  std::thread thread_;
};

std::string Mib(std::int64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.1f MiB", static_cast<double>(bytes) / kMiB);
  return buf;
}

std::string Fixed(double v, const char* format) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), format, v);
  return buf;
}

const char* Met(bool ok) { return ok ? "met" : "**missed**"; }

}  // namespace

int main(int argc, char** argv) {
  std::int64_t messages = 50000;
  std::int64_t baseline_ms = 3000;
  std::string markdown;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const std::string& name) -> const char* {
      return arg.rfind(name, 0) == 0 ? arg.c_str() + name.size() : nullptr;
    };
    if (const char* v = value("--messages=")) {
      messages = std::stoll(v);
    } else if (const char* v = value("--baseline_ms=")) {
      baseline_ms = std::stoll(v);
    } else if (const char* v = value("--markdown=")) {
      markdown = v;
    } else {
      Die("unknown argument " + arg);
    }
  }

  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load, ' ');
  auto plugin = qova::bench::StartPluginWithModel();
  const pid_t pid = plugin->process->pid();
  std::shared_ptr<::grpc::Channel> channel = plugin->process->channel();

  // Calls first, so that the threads and memory they need are there before the flood.
  ModelCallers callers(channel);
  std::this_thread::sleep_for(std::chrono::milliseconds(baseline_ms / 3));
  callers.set_phase(kBaseline);
  std::this_thread::sleep_for(std::chrono::milliseconds(baseline_ms));
  const int threads_before = ThreadCount(pid);
  const std::int64_t rss_before = qova::bench::ReadMemory(pid).current;

  // The flood.
  auto stub = ::plugin::GRPCBroker::NewStub(channel);
  ::grpc::ClientContext context;
  Sampler sampler(pid);
  callers.set_phase(kFlood);
  const Clock::time_point start = Clock::now();
  auto stream = stub->StartStream(&context);
  ::plugin::ConnInfo info;
  info.set_network("unix");
  std::int64_t written = 0;
  for (std::int64_t id = 1; id <= messages; ++id) {
    info.set_service_id(static_cast<std::uint32_t>(id));
    info.set_address("/nowhere/flood-" + std::to_string(id));
    if (!stream->Write(info)) break;
    ++written;
  }
  stream->WritesDone();
  const ::grpc::Status ended = stream->Finish();
  const Clock::time_point taken = Clock::now();
  callers.set_phase(kAfter);
  sampler.Stop();
  const std::int64_t hwm = qova::bench::ReadMemory(pid).peak;
  std::this_thread::sleep_until(taken + kSettleAfter);
  const std::int64_t rss_after = qova::bench::ReadMemory(pid).current;
  const int threads_after = ThreadCount(pid);
  callers.Stop();

  auto exit = plugin->process->Shutdown();

  const double taken_s = std::chrono::duration<double>(taken - start).count();
  const bool all_taken = written == messages && ended.error_code() == ::grpc::StatusCode::UNKNOWN &&
                         ended.error_message() == "EOF";
  const int extra_threads = sampler.max_threads() - threads_before;
  const std::int64_t growth = std::max(sampler.max_rss(), hwm) - rss_before;
  const std::int64_t left = rss_after - rss_before;
  const double p99_base = Percentile(callers.Latencies(kBaseline), 0.99);
  const double p99_flood = Percentile(callers.Latencies(kFlood), 0.99);
  const double p99_after = Percentile(callers.Latencies(kAfter), 0.99);
  const double ratio = p99_base > 0 ? p99_flood / p99_base : 0;
  const bool clean_exit = exit.ok() && !exit.value().signaled && exit.value().code == 0;

  std::ostringstream out;
  out << "## Broker flood\n\n"
      << "One broker stream, " << messages << " `ConnInfo` messages with distinct ids that nobody "
      << "connects to, written as fast as the plug-in takes them, on the connection where "
      << kCallers << " callers run `Exec` without pause (" << callers.calls() << " calls, "
      << callers.wrong() << " wrong or failed). Load average at the start: " << load << " on "
      << std::thread::hardware_concurrency() << " cores.\n\n"
      << "| measure | bound | seen | |\n|---|---|---|---|\n"
      << "| all messages taken | within 5 s | " << Fixed(taken_s, "%.2f s") << " ("
      << Fixed(messages / std::max(taken_s, 1e-9), "%.0f") << " a second) | "
      << Met(all_taken && taken - start <= kTakenWithin) << " |\n"
      << "| plug-in threads during the flood | at most 8 more than before | " << threads_before
      << " before, " << sampler.max_threads() << " at most, " << threads_after << " 5 s after | "
      << Met(extra_threads <= kMaxExtraThreads) << " |\n"
      << "| resident set during the flood | at most 64 MiB more than before | " << Mib(rss_before)
      << " before, peak " << Mib(rss_before + growth) << " (+" << Mib(growth) << ") | "
      << Met(growth <= kMaxGrowth) << " |\n"
      << "| resident set 5 s after the last message | within 8 MiB of before | " << Mib(rss_after)
      << " (" << (left >= 0 ? "+" : "") << Mib(left) << ") | " << Met(left <= kMaxLeft) << " |\n"
      << "| `Exec` p99, flood / just before | at most 2x | " << Fixed(p99_flood * 1e6, "%.0f")
      << " / " << Fixed(p99_base * 1e6, "%.0f") << " us = " << Fixed(ratio, "%.2f")
      << "x (after the flood: " << Fixed(p99_after * 1e6, "%.0f") << " us) | "
      << Met(ratio <= kMaxP99Ratio) << " |\n"
      << "| `Shutdown` afterwards | exit status 0 | "
      << (exit.ok() ? exit.value().Describe() : exit.error().message()) << " | " << Met(clean_exit)
      << " |\n";
  std::fputs(out.str().c_str(), stdout);
  if (!markdown.empty()) {
    std::ofstream file(markdown);
    file << out.str();
    if (!file) Die("cannot write " + markdown);
  }

  if (callers.wrong() > 0) Die("model calls went wrong: " + callers.first_wrong());
  if (!all_taken) {
    Die("the broker stream ended with " + std::to_string(ended.error_code()) + " \"" +
        ended.error_message() + "\" after " + std::to_string(written) + " messages");
  }
  if (!clean_exit) Die("Shutdown did not end the plug-in with status 0");
  qova::bench::RemoveScratchDir();
  return 0;
}
