// Limits on plug-in processes end to end: the probe allocates, spins, forks and opens files on
// request, through PluginProcess and Pool, and only the process past a limit ends, with its text.
//
// Waits are generous and only bound how long a broken limit takes to fail the test.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "qova/host/launcher.h"
#include "qova/host/pool.h"
#include "qova/modelcall/grpc.h"
#include "qova/testing/plugin_fixture.h"
#include "qova/testing/sanitizers.h"
#include "qova/testing/stderr_lines.h"
#include "qova/testing/temp_dir.h"

namespace qova {
namespace {

using namespace std::chrono_literals;
using modelcall::MakeArgs;
using testing::CallText;

constexpr std::uint64_t kMiB = 1 << 20;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool GroupGone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

bool WaitGroupGone(pid_t pgid) {
  for (int k = 0; k < 500 && !GroupGone(pgid); ++k) std::this_thread::sleep_for(20ms);
  return GroupGone(pgid);
}

class LimitsTest : public ::testing::Test {
 protected:
  host::LaunchOptions Options(const std::string& path = QOVA_PROBE_EXE) {
    host::LaunchOptions o = testing::PluginOptions(path, tmp_.path(), stderr_);
    o.kill_grace = 1000ms;
    return o;
  }
  void TearDown() override {
    EXPECT_EQ(stderr_.Reports(), std::vector<std::string>{});
    EXPECT_EQ(tmp_.Entries(), std::vector<std::string>{}) << "left behind in TMPDIR";
  }
  testing::TempDir tmp_{"qova-limits"};
  testing::StderrLines stderr_;
};

TEST_F(LimitsTest, WithoutLimitsThePluginRunsAsTheHostDoes) {
  auto p = testing::StartPlugin(Options());
  ASSERT_NE(p, nullptr);
  struct rlimit nofile;
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  auto soft = [](int resource) {
    struct rlimit r;
    ::getrlimit(resource, &r);
    return r.rlim_cur == RLIM_INFINITY ? std::string("-1") : std::to_string(r.rlim_cur);
  };
  EXPECT_EQ(CallText(*p, "limits"), "{\"as\":" + soft(RLIMIT_AS) + ",\"cpu\":" + soft(RLIMIT_CPU) +
                                        ",\"data\":" + soft(RLIMIT_DATA) +
                                        ",\"nice\":" + std::to_string(nice) +
                                        ",\"nofile\":" + soft(RLIMIT_NOFILE) + "} map");
  // Memory and children well past what the limits below allow.
  EXPECT_EQ(CallText(*p, "alloc", MakeArgs({128, 300})), "ok string");
  EXPECT_EQ(CallText(*p, "fork", MakeArgs({6})).substr(0, 6).find("error"), std::string::npos);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CallText(*p, "echo"), "{\"args\":null,\"name\":\"echo\"} map");
  auto exit = p->Shutdown();
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit->limit, host::LimitKind::kNone);
  EXPECT_EQ(exit->code, 0);
}

TEST_F(LimitsTest, ThePluginStartsWithItsRlimitsAndNiceLevel) {
  host::LaunchOptions o = Options();
  o.limits.max_open_files = 100;
  o.limits.cpu_time = 40s;
  // The sanitizers reserve terabytes of address space for their shadow memory at start, which
  // no address-space or data limit leaves room for: under them the plug-in keeps this
  // process's own.
  if (!testing::kSanitized) {
    o.limits.address_space_bytes = 64ull << 30;
    o.limits.data_bytes = 32ull << 30;
  }
  auto own = [](int resource) {
    struct rlimit r;
    return ::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY
               ? std::string("-1")
               : std::to_string(static_cast<long long>(r.rlim_cur));
  };
  const std::string as = testing::kSanitized ? own(RLIMIT_AS) : std::to_string(64ull << 30);
  const std::string data = testing::kSanitized ? own(RLIMIT_DATA) : std::to_string(32ull << 30);
  o.limits.nice = 7;
  auto p = testing::StartPlugin(o);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(CallText(*p, "limits"), "{\"as\":" + as + ",\"cpu\":40,\"data\":" + data +
                                        ",\"nice\":7,\"nofile\":100} map");
  // Past the descriptor limit the kernel refuses; the plug-in is not stopped for it. (Not under
  // the sanitizers, whose runtime fails on its own once the process has no descriptor left.)
  if (!testing::kSanitized) {
    std::string opened = CallText(*p, "open", MakeArgs({200}));
    EXPECT_TRUE(Contains(opened, "error: open failed after ")) << opened;
    EXPECT_TRUE(Contains(opened, ": Too many open files")) << opened;
  }
  EXPECT_EQ(CallText(*p, "echo"), "{\"args\":null,\"name\":\"echo\"} map");
  auto exit = p->Shutdown();
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit->limit, host::LimitKind::kNone);
}

// One limit per case: the offender's call in flight, a later call and its ExitInfo say which
// limit it passed; a bystander with the same limits goes on; the offender's group is gone.
TEST_F(LimitsTest, EachLimitEndsOnlyTheProcessPastIt) {
  struct Case {
    std::string label;
    host::ProcessLimits limits;
    std::string path;  // the probe, or the wrapper that runs it as a grandchild
    std::string call;
    any::List args;
    host::LimitKind kind;
    std::string text;  // the error starts with it
  };
  host::ProcessLimits memory;
  memory.memory_bytes = 64 * kMiB;
  host::ProcessLimits cpu;
  cpu.cpu_time = 1s;
  host::ProcessLimits processes;
  processes.max_processes = 4;
  const std::vector<Case> cases = {
      {"memory", memory, QOVA_PROBE_EXE, "alloc", MakeArgs({256, 10000}), host::LimitKind::kMemory,
       "plugin exceeded its memory limit of 64 MiB (resident "},
      // The group's memory: the probe runs under a shell, which leads the group.
      {"memory of a grandchild", memory, QOVA_PROBE_WRAPPER, "alloc", MakeArgs({256, 10000}),
       host::LimitKind::kMemory, "plugin exceeded its memory limit of 64 MiB (resident "},
      {"cpu", cpu, QOVA_PROBE_EXE, "spin", nullptr, host::LimitKind::kCpuTime,
       "plugin exceeded its CPU time limit of 1 s"},
      {"processes", processes, QOVA_PROBE_EXE, "fork", MakeArgs({8}), host::LimitKind::kProcesses,
       "plugin exceeded its process limit of 4 ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    host::LaunchOptions o = Options(c.path);
    o.limits = c.limits;
    auto offender = testing::StartPlugin(o);
    auto bystander = testing::StartPlugin(o);
    ASSERT_NE(offender, nullptr);
    ASSERT_NE(bystander, nullptr);
    const pid_t pgid = offender->pid();
    std::string in_flight = CallText(*offender, c.call, c.args);
    if (c.kind == host::LimitKind::kProcesses) {
      // Forking is quick: the call may well return before the watch looks.
      EXPECT_TRUE(in_flight.rfind("error: " + c.text, 0) == 0 || !Contains(in_flight, "error"))
          << in_flight;
    } else {
      EXPECT_EQ(in_flight.rfind("error: " + c.text, 0), 0u) << in_flight;
    }
    ASSERT_TRUE(offender->WaitExit(20s).has_value());
    const std::string later = CallText(*offender, "echo");
    EXPECT_EQ(later.rfind("error: " + c.text, 0), 0u) << later;
    auto exit = offender->exit_info();
    EXPECT_EQ(exit->limit, c.kind);
    EXPECT_EQ(exit->limit_message.rfind(c.text, 0), 0u) << exit->limit_message;
    EXPECT_EQ("error: " + exit->limit_message, later);
    if (c.kind == host::LimitKind::kMemory) {
      // "(resident N MiB)" with N past the limit.
      const size_t at = exit->limit_message.find("(resident ") + 10;
      EXPECT_GT(std::atoi(exit->limit_message.c_str() + at), 64) << exit->limit_message;
    }
    EXPECT_TRUE(WaitGroupGone(pgid)) << "the offender's group lives on";
    EXPECT_EQ(CallText(*bystander, "echo"), "{\"args\":null,\"name\":\"echo\"} map");
    auto shut = offender->Shutdown();
    ASSERT_TRUE(shut.ok());
    EXPECT_EQ(shut->limit, c.kind);
    ASSERT_TRUE(bystander->Shutdown().ok());
  }
}

TEST_F(LimitsTest, ChecksumPicksWhatRuns) {
  std::string sum;
  {
    std::FILE* f = ::popen("sha256sum '" QOVA_PROBE_EXE "'", "r");
    char buf[65] = {};
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(buf, 1, 64, f), 64u);
    ::pclose(f);
    sum = buf;
  }
  host::LaunchOptions good = Options();
  good.sha256 = sum;
  auto p = testing::StartPlugin(good);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(CallText(*p, "echo"), "{\"args\":null,\"name\":\"echo\"} map");
  ASSERT_TRUE(p->Shutdown().ok());

  host::LaunchOptions bad = Options();
  bad.sha256 = std::string(64, 'a');
  auto refused = host::PluginProcess::Start(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), std::string("plugin checksum mismatch for ") +
                                           QOVA_PROBE_EXE + ": expected " + std::string(64, 'a') +
                                           ", got " + sum);
}

TEST_F(LimitsTest, APoolLosesOnlyTheCallsOfTheProcessPastItsMemoryLimit) {
  host::PoolOptions options;
  options.launch = Options();
  options.launch.limits.memory_bytes = 64 * kMiB;
  options.processes = 4;
  std::mutex mu;
  std::vector<host::StateEvent> restarts;
  options.on_state = [&](const host::StateEvent& e) {
    std::lock_guard<std::mutex> lock(mu);
    if (e.state == host::ProcessState::kRestarting) restarts.push_back(e);
  };
  auto started = host::Pool::Start(options);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto pool = std::move(started).value();
  ASSERT_TRUE(pool->WaitAllReady(30s));
  const std::vector<pid_t> before = pool->ReadyPids();

  std::atomic<bool> stop{false};
  std::vector<std::string> errors;
  std::atomic<int> ok_calls{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 16; ++c) {
    callers.emplace_back([&] {
      while (!stop) {
        auto r = pool->Exec("sleep", MakeArgs({50}));
        if (r.ok()) {
          ++ok_calls;
          continue;
        }
        std::lock_guard<std::mutex> lock(mu);
        errors.push_back(r.error().message());
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  auto blown = pool->Exec("alloc", MakeArgs({256, 10000}));
  std::this_thread::sleep_for(500ms);
  stop = true;
  for (auto& t : callers) t.join();

  ASSERT_FALSE(blown.ok());
  const std::string text = "plugin exceeded its memory limit of 64 MiB (resident ";
  EXPECT_TRUE(Contains(blown.error().message(), text)) << blown.error().message();
  // The error names the process: "plugin process N (pid P) ended during the call: ...".
  const std::string prefix =
      blown.error().message().substr(0, blown.error().message().find(')') + 1);
  for (const std::string& e : errors) {
    EXPECT_EQ(e.rfind(prefix, 0), 0u) << e << " / " << prefix;
    EXPECT_TRUE(Contains(e, text)) << e;
  }
  EXPECT_GT(ok_calls.load(), 0);
  ASSERT_TRUE(pool->WaitAllReady(30s));
  const std::vector<pid_t> after = pool->ReadyPids();
  int replaced = 0;
  for (size_t k = 0; k < before.size(); ++k) replaced += before[k] != after[k];
  EXPECT_EQ(replaced, 1);

  host::PoolMetrics m = pool->Metrics();
  EXPECT_EQ(m.restarts, 1u);
  EXPECT_EQ(m.restarts_by_cause[static_cast<size_t>(host::RestartCause::kMemoryLimit)], 1u);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0].cause, host::RestartCause::kMemoryLimit);
    EXPECT_TRUE(Contains(restarts[0].detail, " was stopped: " + text)) << restarts[0].detail;
  }
  pool->Shutdown();
}

}  // namespace
}  // namespace qova
