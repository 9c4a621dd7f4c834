// A host that floods the plug-in's broker stream while model calls go on.
//
// Each round starts the `user` plug-in through qova::host, starts kCallers threads that call
// Exec without pause and check every reply byte for byte, and, once their latencies have settled,
// opens one broker stream on the same connection and writes --messages ConnInfo messages with
// distinct service ids as fast as the plug-in takes them. Nobody connects, so every message
// waits in the plug-in for its time to run out. The host then half-closes the stream: the
// plug-in ends it with "EOF" only after it has taken every message before the end, so that is
// when all were taken. Five seconds later the host calls Shutdown.
//
// Measured, with the bounds that the plug-in must keep in every round:
//   - all messages taken within 5 s of the first write;
//   - the plug-in's threads (/proc/<pid>/task) at most 8 above the count before the flood, at
//     every sample during it (every 5 ms);
//   - its resident set at most 64 MiB above the figure before the flood (the largest sample,
//     or its VmHWM, whichever is larger), and within 8 MiB of it 5 s after the last message
//     was taken;
//   - model calls all exact;
//   - Shutdown afterwards ends the plug-in with status 0.
// And over the rounds: the median of the rounds' ratios of Exec p99 during the flood to the
// p99 of the same callers just before it, at most 2. (One round's p99 over a flood of a second or
// two swings with the machine's load either way; the median of fresh processes does not.)
//
// Writes the tables to --markdown (a section of bench/RESULTS.md) and to standard output.
// Exits 1 when a call was wrong or failed, the stream did not end with "EOF", or Shutdown did
// not give status 0; a missed bound is reported, not an exit status.
//
//   qova_flood_bench [--messages=N] [--baseline_ms=MS] [--rounds=N] [--markdown=PATH]
//                    [--plugin=PATH] [--own_connection] [--rate=PER_SECOND] [--one_id]
//
// To compare: --plugin runs another build of the plug-in instead of this tree's;
// --own_connection puts the broker stream on a connection of its own; --rate makes the host
// write no faster than that; --one_id sends every message under one id, so that the plug-in
// keeps nothing of the flood but its first message.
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
#include "qova/host/launcher.h"
#include "qova/modelcall/grpc.h"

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
  explicit ModelCallers(const std::shared_ptr<grpc::Channel>& channel) {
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
      auto reply = models_[c]->Exec("flood" + std::to_string(c),
                                    qova::modelcall::MakeArgs({std::int64_t{c}, std::int64_t{n},
                                                               qova::any::Variant("x" + seq)}));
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

  std::vector<std::shared_ptr<qova::modelcall::Model>> models_;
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

struct Settings {
  std::int64_t messages = 50000;
  std::int64_t baseline_ms = 3000;
  std::string plugin_path = QOVA_USER_PLUGIN;
  bool own_connection = false;
  double rate = 0;      // messages a second the host writes at most; 0: as fast as they are taken
  bool one_id = false;  // every message under id 1, so the plug-in keeps only the first
};

// What one round saw: a fresh plug-in, its callers, one flood, Shutdown.
struct Round {
  double taken_s = 0;
  bool all_taken = false;
  std::string stream_end;
  int threads_before = 0;
  int threads_max = 0;
  int threads_after = 0;
  std::int64_t rss_before = 0;
  std::int64_t growth = 0;
  std::int64_t left = 0;
  double p99_base = 0;
  double p99_flood = 0;
  double ratio = 0;
  std::int64_t calls = 0;
  std::int64_t wrong = 0;
  std::string first_wrong;
  bool clean_exit = false;
  std::string exit_text;
};

Round RunRound(const Settings& settings) {
  qova::host::LaunchOptions options;
  options.path = settings.plugin_path;
  options.handshake = qova::modelcall::Handshake;
  auto started = qova::host::PluginProcess::Start(std::move(options));
  if (!started.ok()) Die("cannot start the plug-in: " + started.error().message());
  std::unique_ptr<qova::host::PluginProcess> plugin = std::move(started).value();
  const pid_t pid = plugin->pid();
  std::shared_ptr<grpc::Channel> channel = plugin->channel();
  Round r;

  // Calls first, so that the threads and memory they need are there before the flood.
  ModelCallers callers(channel);
  std::this_thread::sleep_for(std::chrono::milliseconds(settings.baseline_ms / 3));
  callers.set_phase(kBaseline);
  std::this_thread::sleep_for(std::chrono::milliseconds(settings.baseline_ms));
  r.threads_before = ThreadCount(pid);
  r.rss_before = qova::bench::ReadMemory(pid).current;

  // The flood.
  auto stub =
      ::plugin::GRPCBroker::NewStub(settings.own_connection ? plugin->NewChannel() : channel);
  grpc::ClientContext context;
  Sampler sampler(pid);
  callers.set_phase(kFlood);
  const Clock::time_point start = Clock::now();
  auto stream = stub->StartStream(&context);
  ::plugin::ConnInfo info;
  info.set_network("unix");
  std::int64_t written = 0;
  for (std::int64_t id = 1; id <= settings.messages; ++id) {
    info.set_service_id(settings.one_id ? 1u : static_cast<std::uint32_t>(id));
    info.set_address("/nowhere/flood-" + std::to_string(id));
    if (settings.rate > 0 && id % 64 == 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(id / settings.rate)));
    }
    if (!stream->Write(info)) break;
    ++written;
  }
  stream->WritesDone();
  const grpc::Status ended = stream->Finish();
  const Clock::time_point taken = Clock::now();
  callers.set_phase(kAfter);
  sampler.Stop();
  const std::int64_t hwm = qova::bench::ReadMemory(pid).peak;
  std::this_thread::sleep_until(taken + kSettleAfter);
  r.left = qova::bench::ReadMemory(pid).current - r.rss_before;
  r.threads_after = ThreadCount(pid);
  callers.Stop();

  auto exit = plugin->Shutdown();
  r.clean_exit = exit.ok() && !exit.value().signaled && exit.value().code == 0;
  r.exit_text = exit.ok() ? exit.value().Describe() : exit.error().message();

  r.taken_s = std::chrono::duration<double>(taken - start).count();
  r.all_taken = written == settings.messages && ended.error_code() == grpc::StatusCode::UNKNOWN &&
                ended.error_message() == "EOF";
  r.stream_end = std::to_string(ended.error_code()) + " \"" + ended.error_message() + "\" after " +
                 std::to_string(written) + " messages";
  r.threads_max = sampler.max_threads();
  r.growth = std::max(sampler.max_rss(), hwm) - r.rss_before;
  r.p99_base = Percentile(callers.Latencies(kBaseline), 0.99);
  r.p99_flood = Percentile(callers.Latencies(kFlood), 0.99);
  r.ratio = r.p99_base > 0 ? r.p99_flood / r.p99_base : 0;
  r.calls = callers.calls();
  r.wrong = callers.wrong();
  r.first_wrong = callers.first_wrong();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  int rounds = 5;
  std::string markdown;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const std::string& name) -> const char* {
      return arg.rfind(name, 0) == 0 ? arg.c_str() + name.size() : nullptr;
    };
    if (const char* v = value("--messages=")) {
      settings.messages = std::stoll(v);
    } else if (const char* v = value("--baseline_ms=")) {
      settings.baseline_ms = std::stoll(v);
    } else if (const char* v = value("--rounds=")) {
      rounds = std::max(1, std::stoi(v));
    } else if (const char* v = value("--markdown=")) {
      markdown = v;
    } else if (const char* v = value("--plugin=")) {
      settings.plugin_path = v;
    } else if (const char* v = value("--rate=")) {
      settings.rate = std::stod(v);
    } else if (arg == "--one_id") {
      settings.one_id = true;
    } else if (arg == "--own_connection") {
      settings.own_connection = true;
    } else {
      Die("unknown argument " + arg);
    }
  }

  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load, ' ');
  std::vector<Round> results;
  for (int i = 0; i < rounds; ++i) results.push_back(RunRound(settings));

  // The bounds hold in every round; the p99 ratio, which a busy machine's own hiccups swing
  // either way over a flood of a second or so, is taken as the median of the rounds.
  bool taken_ok = true, threads_ok = true, growth_ok = true, left_ok = true, exit_ok = true;
  std::int64_t calls = 0, wrong = 0;
  std::vector<double> ratios;
  for (const Round& r : results) {
    taken_ok =
        taken_ok && r.all_taken && r.taken_s <= std::chrono::duration<double>(kTakenWithin).count();
    threads_ok = threads_ok && r.threads_max - r.threads_before <= kMaxExtraThreads;
    growth_ok = growth_ok && r.growth <= kMaxGrowth;
    left_ok = left_ok && r.left <= kMaxLeft;
    exit_ok = exit_ok && r.clean_exit;
    calls += r.calls;
    wrong += r.wrong;
    ratios.push_back(r.ratio);
  }
  const double median_ratio = Percentile(ratios, 0.5);

  std::ostringstream out;
  out << "## Broker flood\n\n"
      << "One broker stream, " << settings.messages << " `ConnInfo` messages with distinct ids "
      << "that nobody connects to, written as fast as the plug-in takes them, on the connection "
      << "where " << kCallers << " callers run `Exec` without pause; then `Shutdown`. " << rounds
      << (rounds == 1 ? " round" : " rounds") << ", each with a fresh plug-in (" << calls
      << " calls in all, " << wrong
      << " wrong or failed). `Exec` p99 is compared with the same callers' p99 over the "
      << Fixed(settings.baseline_ms / 1000.0, "%.1f") << " s just before the flood. Load "
      << "average at the start: " << load << " on " << std::thread::hardware_concurrency()
      << " cores.\n\n"
      << "| round | taken in | threads: before, most, 5 s after | resident set: before, growth, "
      << "left 5 s after | `Exec` p99: before, during | `Shutdown` |\n"
      << "|---:|---:|---|---|---|---|\n";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Round& r = results[i];
    out << "| " << i + 1 << " | " << Fixed(r.taken_s, "%.2f s") << " ("
        << Fixed(settings.messages / std::max(r.taken_s, 1e-9), "%.0f") << "/s) | "
        << r.threads_before << ", " << r.threads_max << ", " << r.threads_after << " | "
        << Mib(r.rss_before) << ", +" << Mib(r.growth) << ", " << (r.left >= 0 ? "+" : "")
        << Mib(r.left) << " | " << Fixed(r.p99_base * 1e6, "%.0f") << ", "
        << Fixed(r.p99_flood * 1e6, "%.0f") << " us (" << Fixed(r.ratio, "%.2f") << "x) | "
        << r.exit_text << " |\n";
  }
  out << "\n| bound | |\n|---|---|\n"
      << "| every message taken within 5 s | " << Met(taken_ok) << " |\n"
      << "| at most 8 threads more than before the flood | " << Met(threads_ok) << " |\n"
      << "| resident set at most 64 MiB above the figure before | " << Met(growth_ok) << " |\n"
      << "| resident set back within 8 MiB 5 s after the last message | " << Met(left_ok) << " |\n"
      << "| `Exec` p99 during the flood at most 2x the p99 before (median of the rounds: "
      << Fixed(median_ratio, "%.2f") << "x) | " << Met(median_ratio <= kMaxP99Ratio) << " |\n"
      << "| `Shutdown` ends the plug-in with status 0 | " << Met(exit_ok) << " |\n";
  std::fputs(out.str().c_str(), stdout);
  if (!markdown.empty()) {
    std::ofstream file(markdown);
    file << out.str();
    if (!file) Die("cannot write " + markdown);
  }

  for (const Round& r : results) {
    if (r.wrong > 0) Die("model calls went wrong: " + r.first_wrong);
    if (!r.all_taken) Die("the broker stream ended with " + r.stream_end);
    if (!r.clean_exit) Die("Shutdown did not end the plug-in with status 0: " + r.exit_text);
  }
  qova::bench::RemoveScratchDir();
  return 0;
}
