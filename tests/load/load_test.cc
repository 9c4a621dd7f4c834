// Load test: many host threads calling one `user` plug-in at once with payloads of mixed sizes.
// Every call must succeed with its byte-exact echo, and the plug-in must not grow: its resident
// set after the run stays within 10% of what it was after a warm-up run of the same shape.
//
// QOVA_LOAD_THREADS x QOVA_LOAD_CALLS set the scale (compile definitions; see CMakeLists.txt).
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "qova/any/variant.h"
#include "qova/host/launcher.h"
#include "qova/jsontext/json.h"
#include "qova/modelcall/grpc.h"
#include "qova/testing/plugin_fixture.h"
#include "qova/testing/sanitizers.h"
#include "qova/testing/temp_dir.h"

namespace qova {
namespace {

constexpr int kThreads = QOVA_LOAD_THREADS;
constexpr int kCalls = QOVA_LOAD_CALLS;

// Resident set size of `pid` in KiB, from /proc; 0 when unknown.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A text of `size` bytes that exercises the writer's escaping: ASCII, characters that are
// escaped, control bytes and multi-byte UTF-8, starting at a place that depends on `seed`.
std::string Text(std::size_t size, std::uint32_t seed) {
  static const std::vector<std::string> kPieces = {"a",
                                                   "Z",
                                                   "0",
                                                   " ",
                                                   "<",
                                                   ">",
                                                   "&",
                                                   "\"",
                                                   "\\",
                                                   "/",
                                                   "\n",
                                                   "\t",
                                                   "\x01",
                                                   "\x7f",
                                                   "\xc3\xa9",
                                                   "\xe2\x82\xac",
                                                   "\xe2\x80\xa8",
                                                   "\xf0\x9f\x98\x80",
                                                   "plain words "};
  std::string s;
  s.reserve(size + 8);
  for (std::uint32_t i = seed; s.size() < size; i = i * 1103515245u + 12345u) {
    s += kPieces[(i >> 16) % kPieces.size()];
  }
  // Cut at a character boundary.
  while (s.size() > size) {
    std::size_t cut = s.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
    s.resize(cut);
  }
  return s;
}

// The size of call `i` of thread `t`: mostly small, some of a few KiB, a few of 64 KiB.
std::size_t PayloadSize(int t, int i) {
  const int k = (i * 7 + t) % 32;
  if (k < 20) return static_cast<std::size_t>(k * 3);
  if (k < 28) return 1024u << (k - 20) % 3;  // 1, 2, 4 KiB
  if (k < 31) return 16 * 1024;
  return 64 * 1024;
}

any::List Args(int t, int i) {
  auto args = any::MakeList();
  args->emplace_back(static_cast<double>(i));
  args->emplace_back(Text(PayloadSize(t, i), static_cast<std::uint32_t>(t * 100003 + i)));
  args->emplace_back(0.1 * t);
  args->push_back(any::Variant::NewPlainMap({{"t", static_cast<double>(t)}, {"ok", true}}));
  args->emplace_back(nullptr);
  return args;
}

struct RunResult {
  std::atomic<long> ok{0};
  std::atomic<long> errors{0};
  std::atomic<long> mismatches{0};
  std::mutex mu;
  std::string first_problem;  // guarded by mu
  void Problem(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    if (first_problem.empty()) first_problem = what;
  }
};

void RunCalls(modelcall::Model& model, int threads, int calls, RunResult& result) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string name = "load-" + std::to_string(t);
      std::string quoted_name;
      jsontext::AppendJSONString(name, &quoted_name);
      for (int i = 0; i < calls; ++i) {
        any::List args = Args(t, i);
        auto want_args = jsontext::EncodeJSON(any::Variant::FromList(args));
        const std::string want =
            "{\"args\":" + want_args.value() + ",\"name\":" + quoted_name + "}";
        auto r = model.Exec(name, std::move(args));
        if (!r.ok()) {
          ++result.errors;
          result.Problem("call failed: " + r.error().message());
        } else if (r.value()->Bytes == nullptr || *r.value()->Bytes != want ||
                   r.value()->Type != "map") {
          ++result.mismatches;
          result.Problem("echo differs for thread " + std::to_string(t) + " call " +
                         std::to_string(i));
        } else {
          ++result.ok;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
}

TEST(LoadTest, ConcurrentCallsAreExactAndDoNotLeak) {
  testing::StderrLines stderr_lines;
  // The model's debug record per call would dominate the run; send it to a file that nobody
  // reads instead of through the host's relay.
  testing::TempDir log_dir("qova-load");
  ASSERT_FALSE(log_dir.path().empty());
  auto started = testing::StartPlugin(testing::PluginOptions(
      QOVA_USER_EXE, "/tmp", stderr_lines, {"QOVA_TEST_PLG_LOG=" + log_dir.path()}));
  ASSERT_NE(started, nullptr);
  host::PluginProcess& p = *started;
  auto model = p.Dispense();
  ASSERT_TRUE(model.ok());

  // The warm-up is two runs of the same shape: they bring the plug-in's allocator arenas, its
  // worker threads (each keeps its reader's scratch stacks, sized by the largest payload it has
  // read) and gRPC's buffers to the size that this load needs at its peak, so that what the
  // measured run adds on top is growth, not a later visit to a high-water mark.
  const int warm_calls = kCalls;
  for (int round = 0; round < 2; ++round) {
    RunResult warm;
    RunCalls(*model.value(), kThreads, warm_calls, warm);
    ASSERT_EQ(warm.ok.load(), static_cast<long>(kThreads) * warm_calls) << warm.first_problem;
  }
  const long rss_warm = ResidentKiB(p.pid());

  RunResult run;
  const auto start = std::chrono::steady_clock::now();
  RunCalls(*model.value(), kThreads, kCalls, run);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_after = ResidentKiB(p.pid());

  EXPECT_EQ(run.errors.load(), 0) << run.first_problem;
  EXPECT_EQ(run.mismatches.load(), 0) << run.first_problem;
  EXPECT_EQ(run.ok.load(), static_cast<long>(kThreads) * kCalls);
  std::cout << kThreads << " threads x " << kCalls << " calls in " << seconds << " s ("
            << static_cast<long>(run.ok.load() / std::max(seconds, 1e-9)) << " calls/s); "
            << "plug-in RSS after warm-up " << rss_warm << " KiB, after the run " << rss_after
            << " KiB\n";
  ::testing::Test::RecordProperty("calls", std::to_string(run.ok.load()));
  ::testing::Test::RecordProperty("rss_warm_kib", std::to_string(rss_warm));
  ::testing::Test::RecordProperty("rss_after_kib", std::to_string(rss_after));
  // Sanitizers hold on to freed memory on purpose, and a short run moves the resident set by
  // allocator noise alone; the bound is checked on full runs without sanitizers.
  if (!testing::kSanitized && static_cast<long>(kThreads) * kCalls >= 100000) {
    ASSERT_GT(rss_warm, 0);
    EXPECT_LE(rss_after, rss_warm + rss_warm / 10) << "the plug-in grew during the run";
  }

  auto exit = p.Shutdown();
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit->code, 0) << exit->Describe();
  EXPECT_EQ(stderr_lines.Reports(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qova
