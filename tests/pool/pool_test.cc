// The supervised pool end to end: real `user` and probe processes, killed, stopped and
// crash-looping.
//
// Waits are generous (tens of seconds) and only bound how long a broken pool takes to fail the
// test; nothing here asserts how fast the pool recovers.
#include "qova/host/pool.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "qova/host/launcher.h"
#include "qova/modelcall/grpc.h"
#include "qova/testing/temp_dir.h"

namespace qova::host {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr auto kGenerous = 30s;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int CountEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Stops `pid` with SIGSTOP and waits until every one of its threads is stopped: kill() returns
// before the signal has taken effect, and a call sent in between would still be answered.
bool StopProcess(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (std::chrono::steady_clock::now() < deadline) {
    bool all_stopped = true;
    if (DIR* d = ::opendir(tasks.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + e->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // The state follows the command's closing parenthesis.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'T') {
          all_stopped = false;
        }
      }
      ::closedir(d);
    }
    if (all_stopped) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A child of this process, running or unreaped.
struct Child {
  std::string pid, name, state;
};

// Read from /proc, so that looking reaps nothing.
std::vector<Child> ChildProcesses() {
  std::vector<Child> found;
  const std::string self = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // it ended meanwhile
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    Child child{e->d_name, line.substr(open + 1, close - open - 1), ""};
    std::string ppid;
    rest >> child.state >> ppid;
    if (ppid == self) found.push_back(std::move(child));
  }
  ::closedir(proc);
  return found;
}

// The sanitizers' symbolizer: the first time a sanitizer must name a frame (to match one of
// tsan.supp's entries, say) it starts this program as a child of the process it runs in, talks
// to it over two pipes and keeps it for that process's life. It is nothing a pool started.
bool IsSanitizerSymbolizer(const Child& child) {
  return child.name.rfind("llvm-symbolize", 0) == 0 || child.name == "addr2line";
}

// What the descriptors in `dir` refer to ("pipe:[123]", "socket:[456]", a path).
std::vector<std::string> DescriptorTargets(const std::string& dir) {
  std::vector<std::string> targets;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char buf[4096];
      const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf);
      targets.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    ::closedir(d);
  }
  return targets;
}

// True when this process has no child, running or unreaped, but the sanitizers' symbolizer;
// else names them.
::testing::AssertionResult NoChildren() {
  std::vector<Child> left = ChildProcesses();
  std::erase_if(left, IsSanitizerSymbolizer);
  if (left.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "children left:";
  for (const Child& c : left) failure << " [" << c.pid << " (" << c.name << ") " << c.state << "]";
  return failure;
}

// This process's open descriptors but for its pipes to the sanitizers' symbolizer.
int CountOpenDescriptors() {
  std::set<std::string> symbolizer_pipes;
  for (const Child& c : ChildProcesses()) {
    if (!IsSanitizerSymbolizer(c)) continue;
    for (const std::string& t : DescriptorTargets("/proc/" + c.pid + "/fd")) {
      if (t.rfind("pipe:", 0) == 0) symbolizer_pipes.insert(t);
    }
  }
  int n = 0;
  for (const std::string& t : DescriptorTargets("/proc/self/fd")) n += !symbolizer_pipes.count(t);
  return n;
}

// Records every state event.
class Events {
 public:
  std::function<void(const StateEvent&)> Callback() {
    return [this](const StateEvent& e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(e);
      times_.push_back(std::chrono::steady_clock::now());
    };
  }
  std::vector<StateEvent> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::chrono::steady_clock::time_point> Times() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }
  int Count(ProcessState state) {
    int n = 0;
    for (const auto& e : Get()) n += e.state == state;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<StateEvent> events_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

class PoolTest : public ::testing::Test {
 protected:
  PoolOptions Options(int processes, const std::string& path = QOVA_USER_EXE) {
    PoolOptions o;
    o.launch.path = path;
    o.launch.handshake = modelcall::Handshake;
    o.launch.env = {"TMPDIR=" + tmp_.path()};
    o.launch.stop_timeout = 5000ms;
    o.processes = processes;
    o.on_state = events_.Callback();
    return o;
  }

  // A shell script in the test's directory.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = tmp_.path() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    scripts_.push_back(path);
    return path;
  }

  void TearDown() override {
    for (const auto& s : scripts_) ::unlink(s.c_str());
    // Whatever the test did, the pool left no socket and no process behind.
    EXPECT_EQ(CountEntries(tmp_.path()), 0) << "files left in " << tmp_.path();
    EXPECT_TRUE(NoChildren());
  }

  static any::List Args(std::int64_t n) {
    auto list = any::MakeList();
    list->push_back(any::Variant(n));
    return list;
  }

  TempDir tmp_{"qova-pool"};
  Events events_;
  std::vector<std::string> scripts_;
};

TEST_F(PoolTest, SpreadsCallsAndReportsStatesAndMetrics) {
  auto started = Pool::Start(Options(4));
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<Pool> pool = std::move(started.value());
  ASSERT_TRUE(pool->WaitAllReady(kGenerous));
  std::set<pid_t> pids;
  for (pid_t p : pool->ReadyPids()) pids.insert(p);
  EXPECT_EQ(pids.size(), 4u);

  // 8 callers at once, so that every process gets a share.
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto r = pool->Exec("echo", Args(t * 1000 + i));
        if (!r.ok() || r.value() == nullptr || r.value()->Type != "map") ++failures;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);

  PoolMetrics m = pool->Metrics();
  EXPECT_EQ(m.calls, 1600u);
  EXPECT_EQ(m.errors, 0u);
  EXPECT_EQ(m.in_flight, 0u);
  EXPECT_EQ(m.restarts, 0u);
  ASSERT_EQ(m.slots.size(), 4u);
  std::uint64_t sum = 0;
  for (const SlotMetrics& s : m.slots) {
    EXPECT_GT(s.calls, 0u) << "slot " << s.slot << " got no call";
    EXPECT_EQ(s.state, ProcessState::kReady);
    EXPECT_TRUE(pids.count(s.pid)) << s.pid;
    EXPECT_GT(s.latency.p50.count(), 0);
    EXPECT_LE(s.latency.p50, s.latency.p90);
    EXPECT_LE(s.latency.p90, s.latency.p99);
    EXPECT_LE(s.latency.p99, s.latency.max);
    sum += s.calls;
  }
  EXPECT_EQ(sum, 1600u);
  EXPECT_LE(m.latency.p50, m.latency.p99);
  EXPECT_LE(m.latency.p99, m.latency.max);

  // An error of the call itself (here: arguments with no JSON form) comes back unchanged and
  // is not taken for a dead process, even when the call may be repeated.
  auto nan = any::MakeList();
  nan->push_back(any::Variant(std::nan("")));
  auto bad = pool->Exec("echo", nan, PoolCallOptions{.repeatable = true});
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(Contains(bad.error().message(), "plugin process")) << bad.error().message();
  EXPECT_EQ(pool->Metrics().restarts, 0u);
  EXPECT_EQ(pool->ReadyPids().size(), 4u);

  pool->Shutdown();
  auto after = pool->Exec("echo", Args(1));
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(Contains(after.error().message(), "shut down")) << after.error().message();

  // starting, ready, stopped for each slot, in that order per slot.
  std::map<int, std::vector<ProcessState>> per_slot;
  for (const auto& e : events_.Get()) per_slot[e.slot].push_back(e.state);
  ASSERT_EQ(per_slot.size(), 4u);
  for (const auto& [slot, states] : per_slot) {
    EXPECT_EQ(states, (std::vector<ProcessState>{ProcessState::kStarting, ProcessState::kReady,
                                                 ProcessState::kStopped}))
        << "slot " << slot;
  }
  for (const SlotMetrics& s : pool->Metrics().slots) EXPECT_EQ(s.state, ProcessState::kStopped);
}

TEST_F(PoolTest, CallsGoToTheLeastLoadedProcess) {
  auto started = Pool::Start(Options(2, QOVA_PROBE_EXE));
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<Pool> pool = std::move(started.value());
  // One slow call occupies one process...
  std::thread slow([&] { EXPECT_TRUE(pool->Exec("sleep", Args(1500)).ok()); });
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  int busy = -1;
  while (busy < 0 && std::chrono::steady_clock::now() < deadline) {
    for (const SlotMetrics& s : pool->Metrics().slots) {
      if (s.in_flight == 1) busy = s.slot;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(busy, 0);
  const pid_t idle_pid = pool->ReadyPids()[static_cast<size_t>(1 - busy)];
  // ...so every call meanwhile goes to the other one.
  for (int i = 0; i < 10; ++i) {
    auto r = pool->Exec("pid", nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r.value()->Bytes, std::to_string(idle_pid));
  }
  slow.join();
  pool->Shutdown();
}

TEST_F(PoolTest, KilledProcessFailsOnlyItsOwnCallsAndIsReplaced) {
  PoolOptions o = Options(4);
  o.health_interval = 0ms;  // only the kill may cause a restart
  auto started = Pool::Start(o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<Pool> pool = std::move(started.value());
  ASSERT_TRUE(pool->WaitAllReady(kGenerous));
  const std::vector<pid_t> before = pool->ReadyPids();
  const pid_t victim = before[1];

  // 16 callers: even ones mark their calls safe to repeat, odd ones do not.
  std::atomic<bool> stop{false};
  std::atomic<int> ok_calls{0};
  std::mutex mu;
  std::vector<std::string> errors_plain, errors_repeatable;
  std::vector<std::thread> callers;
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&, t] {
      const bool repeatable = t % 2 == 0;
      for (std::int64_t i = 0; !stop.load(); ++i) {
        auto r = pool->Exec("echo", Args(i), PoolCallOptions{.repeatable = repeatable});
        if (r.ok()) {
          ++ok_calls;
          continue;
        }
        std::lock_guard<std::mutex> lock(mu);
        (repeatable ? errors_repeatable : errors_plain).push_back(r.error().message());
      }
    });
  }
  auto wait_for_calls = [&](int more) {
    const int target = ok_calls.load() + more;
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (ok_calls.load() < target && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  };
  wait_for_calls(500);
  ASSERT_GT(victim, 0);  // never kill(-1, ...): that signals every process
  ASSERT_EQ(::kill(victim, SIGKILL), 0);

  // Back to four ready processes, one of them new.
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  std::vector<pid_t> now;
  while (std::chrono::steady_clock::now() < deadline) {
    now = pool->ReadyPids();
    if (std::count(now.begin(), now.end(), -1) == 0 && now[1] != victim) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(now[1], victim);
  EXPECT_EQ(std::count(now.begin(), now.end(), -1), 0);
  for (int s : {0, 2, 3}) EXPECT_EQ(now[static_cast<size_t>(s)], before[static_cast<size_t>(s)]);
  wait_for_calls(500);  // the new process serves too
  stop = true;
  for (auto& t : callers) t.join();

  EXPECT_TRUE(errors_repeatable.empty()) << errors_repeatable.front();
  // Only calls that were on the killed process failed, each with an error that names it.
  for (const std::string& e : errors_plain) {
    EXPECT_TRUE(Contains(e, "plugin process 1 (pid " + std::to_string(victim) + ")")) << e;
    EXPECT_TRUE(Contains(e, "killed by signal 9")) << e;
    EXPECT_FALSE(Contains(e, "shut down by the host")) << e;  // it was killed from outside
  }
  PoolMetrics m = pool->Metrics();
  EXPECT_EQ(m.restarts, 1u);
  EXPECT_EQ(m.errors, errors_plain.size());
  EXPECT_EQ(m.calls, static_cast<std::uint64_t>(ok_calls.load()) + errors_plain.size());
  EXPECT_EQ(m.slots[1].restarts, 1u);
  EXPECT_GT(m.slots[1].calls, 0u);

  bool saw_restart = false;
  for (const auto& e : events_.Get()) {
    if (e.state == ProcessState::kRestarting) {
      saw_restart = true;
      EXPECT_EQ(e.slot, 1);
      EXPECT_EQ(e.pid, victim);
      EXPECT_TRUE(Contains(e.detail, "killed by signal 9")) << e.detail;
    }
  }
  EXPECT_TRUE(saw_restart);
  pool->Shutdown();
}

TEST_F(PoolTest, CallPastItsDeadlineFailsWithoutARestart) {
  auto started = Pool::Start(Options(2, QOVA_PROBE_EXE));
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<Pool> pool = std::move(started.value());
  const std::vector<pid_t> before = pool->ReadyPids();
  // Safe to repeat, but a deadline is not a dead process: one attempt, no restart.
  auto r = pool->Exec("sleep", Args(20000), PoolCallOptions{.timeout = 200ms, .repeatable = true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), modelcall::DeadlineExceededMessage(200ms));
  PoolMetrics m = pool->Metrics();
  EXPECT_EQ(m.calls, 1u);
  EXPECT_EQ(m.errors, 1u);
  EXPECT_EQ(m.restarts, 0u);
  EXPECT_EQ(m.slots[0].calls + m.slots[1].calls, 1u);
  EXPECT_EQ(pool->ReadyPids(), before);
  // Without a deadline of its own the call takes the launcher's default.
  PoolOptions o = Options(1, QOVA_PROBE_EXE);
  o.launch.call_timeout = 150ms;
  auto defaulted = Pool::Start(o);
  ASSERT_TRUE(defaulted.ok()) << defaulted.error().message();
  auto d = defaulted.value()->Exec("sleep", Args(20000));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), modelcall::DeadlineExceededMessage(150ms));
  defaulted.value()->Shutdown();
  pool->Shutdown();
}

TEST_F(PoolTest, PluginThatExitsAtOnceSpendsTheBudgetAndFailsThePool) {
  PoolOptions o = Options(2, Script("exits", "echo 'cannot open the model file' >&2\nexit 3\n"));
  o.backoff_initial = 10ms;
  o.max_restarts = 3;
  auto started = Pool::Start(o);
  ASSERT_FALSE(started.ok());
  const std::string message = started.error().message();
  EXPECT_TRUE(Contains(message, "plugin pool failed")) << message;
  EXPECT_TRUE(Contains(message, "restart budget (3)")) << message;
  EXPECT_TRUE(Contains(message, "exit status 3")) << message;
  EXPECT_TRUE(Contains(message, "cannot open the model file")) << message;
  EXPECT_EQ(events_.Count(ProcessState::kFailed), 2);
  EXPECT_EQ(events_.Count(ProcessState::kReady), 0);
  EXPECT_EQ(events_.Count(ProcessState::kRestarting), 3);
}

TEST_F(PoolTest, RestartsBackOffExponentially) {
  PoolOptions o = Options(1, Script("exits", "exit 1\n"));
  o.backoff_initial = 40ms;
  o.backoff_max = 160ms;
  o.max_restarts = 5;
  auto started = Pool::Start(o);
  ASSERT_FALSE(started.ok());
  // restarting -> starting gaps are at least 40, 80, 160, 160, 160 ms (capped).
  const std::vector<StateEvent> events = events_.Get();
  const auto times = events_.Times();
  std::vector<std::chrono::milliseconds> gaps;
  for (size_t k = 0; k + 1 < events.size(); ++k) {
    if (events[k].state == ProcessState::kRestarting &&
        events[k + 1].state == ProcessState::kStarting) {
      gaps.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(times[k + 1] - times[k]));
    }
  }
  ASSERT_EQ(gaps.size(), 5u);
  const std::chrono::milliseconds want[] = {40ms, 80ms, 160ms, 160ms, 160ms};
  for (size_t k = 0; k < gaps.size(); ++k) {
    EXPECT_GE(gaps[k], want[k]) << "restart " << k;
  }
  EXPECT_EQ(events.back().state, ProcessState::kFailed);
}

TEST_F(PoolTest, CallWaitsForARestartingProcess) {
  PoolOptions o = Options(1);
  o.backoff_initial = 300ms;
  o.health_interval = 0ms;
  auto started = Pool::Start(o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<Pool> pool = std::move(started.value());
  const pid_t victim = pool->ReadyPids()[0];
  ASSERT_GT(victim, 0);  // never kill(-1, ...): that signals every process
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (pool->ReadyPids()[0] == victim && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // No process is ready now (or a new one already is): the call waits and then succeeds.
  auto r = pool->Exec("echo", Args(1));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(pool->ReadyPids()[0], victim);
  pool->Shutdown();
}

// A plug-in whose first start runs `first` and whose later starts run `rest`: the first to
// make the mark directory wins, so slots starting together get one of each.
class SlowStartTest : public PoolTest {
 protected:
  PoolOptions Options(int processes, const std::string& first, const std::string& rest) {
    PoolOptions o = PoolTest::Options(
        processes, Script("once", "mkdir \"$QOVA_TEST_MARK\" 2>/dev/null && exec " + first +
                                      "\nexec " + rest + "\n"));
    o.launch.env.push_back("QOVA_TEST_MARK=" + mark_);
    o.launch.start_timeout = 120s;  // far longer than any wait below
    o.health_interval = 0ms;
    return o;
  }
  void TearDown() override {
    ::rmdir(mark_.c_str());
    PoolTest::TearDown();
  }
  static std::chrono::milliseconds Since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0);
  }
  std::string mark_ = tmp_.path() + "/mark";
};

TEST_F(SlowStartTest, ShutdownDoesNotWaitOutARestartThatHangs) {
  std::unique_ptr<Pool> pool;
  {
    auto started = Pool::Start(Options(1, QOVA_USER_EXE, "sleep 600"));
    ASSERT_TRUE(started.ok()) << started.error().message();
    pool = std::move(started.value());
  }
  const pid_t first = pool->ReadyPids()[0];
  ASSERT_GT(first, 0);  // never kill(-1, ...): that signals every process
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (events_.Count(ProcessState::kStarting) < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(events_.Count(ProcessState::kStarting), 2);
  std::this_thread::sleep_for(200ms);  // the restart is waiting for its handshake line
  const auto t0 = std::chrono::steady_clock::now();
  pool->Shutdown();
  EXPECT_LT(Since(t0), kGenerous);
  EXPECT_EQ(events_.Get().back().state, ProcessState::kStopped);
}

TEST_F(SlowStartTest, FailingPoolDoesNotWaitOutAStartThatHangs) {
  // One slot hangs in its start; the other's plug-in exits at once until the budget is spent.
  PoolOptions o = Options(2, "sleep 600", "/bin/false");
  o.backoff_initial = 10ms;
  o.max_restarts = 2;
  const auto t0 = std::chrono::steady_clock::now();
  auto started = Pool::Start(o);
  ASSERT_FALSE(started.ok());
  EXPECT_LT(Since(t0), kGenerous);
  EXPECT_TRUE(Contains(started.error().message(), "restart budget (2)"))
      << started.error().message();
  EXPECT_EQ(events_.Count(ProcessState::kFailed), 2);
}

// A stop requested on Start's token ends a start that hangs, and the processes with it.
TEST_F(SlowStartTest, StartEndsWhenItsCallerCancelsIt) {
  std::stop_source cancel;
  std::thread canceller([&] {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (events_.Count(ProcessState::kStarting) < 2 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(200ms);  // both wait for their handshake lines
    cancel.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto started = Pool::Start(Options(2, "sleep 600", "sleep 600"), cancel.get_token());
  canceller.join();
  ASSERT_FALSE(started.ok());
  EXPECT_LT(Since(t0), kGenerous);
  EXPECT_EQ(started.error().message(), "plugin pool start was cancelled");
  EXPECT_EQ(events_.Count(ProcessState::kStopped), 2);
}

// Start returns once every slot has made its first attempt: a slot whose first start failed is
// restarted behind it instead of holding Start up until its back-off has passed.
TEST_F(SlowStartTest, StartDoesNotWaitForTheRestartOfAFailedFirstStart) {
  // The first start fails a second in, most likely after the other slot is ready.
  PoolOptions o = Options(2, "/bin/sh -c 'sleep 1; exit 1'", QOVA_USER_EXE);
  o.backoff_initial = 600s;
  o.backoff_max = 600s;
  const auto t0 = std::chrono::steady_clock::now();
  auto started = Pool::Start(o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_LT(Since(t0), kGenerous);  // far below the back-off
  std::unique_ptr<Pool> pool = std::move(started.value());
  const std::vector<pid_t> pids = pool->ReadyPids();
  EXPECT_EQ(std::count(pids.begin(), pids.end(), -1), 1);  // the other waits out its back-off
  auto r = pool->Exec("echo", Args(1));
  EXPECT_TRUE(r.ok()) << r.error().message();
  pool->Shutdown();
}

TEST_F(PoolTest, PoolThatKeepsLosingProcessesFailsAndCallsFailAtOnce) {
  PoolOptions o = Options(2);
  o.backoff_initial = 10ms;
  o.max_restarts = 2;
  o.health_interval = 0ms;
  auto started = Pool::Start(o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<Pool> pool = std::move(started.value());
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  // Kill whatever is ready until the pool gives up (the third kill).
  while (!pool->failure() && std::chrono::steady_clock::now() < deadline) {
    for (pid_t p : pool->ReadyPids()) {
      if (p > 0) ::kill(p, SIGKILL);
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(pool->failure().has_value());
  const std::string message = pool->failure()->message();
  EXPECT_TRUE(Contains(message, "restart budget (2)")) << message;
  EXPECT_TRUE(Contains(message, "killed by signal 9")) << message;

  // Nothing runs any more, and calls fail at once with the pool's error.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = pool->Exec("echo", Args(1), PoolCallOptions{.repeatable = true});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), message);
  pool->Shutdown();
  EXPECT_EQ(events_.Count(ProcessState::kFailed), 2);
  EXPECT_EQ(events_.Count(ProcessState::kStopped), 0);
}

TEST_F(PoolTest, HealthCheckReplacesAStoppedProcess) {
  PoolOptions o = Options(4);
  o.health_interval = 200ms;
  o.health_timeout = 500ms;
  o.health_failures = 2;
  auto started = Pool::Start(o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<Pool> pool = std::move(started.value());
  ASSERT_TRUE(pool->WaitAllReady(kGenerous));
  const pid_t victim = pool->ReadyPids()[2];
  ASSERT_GT(victim, 0);  // never kill(-1, ...): that signals every process
  ASSERT_TRUE(StopProcess(victim));

  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  std::vector<pid_t> now;
  while (std::chrono::steady_clock::now() < deadline) {
    now = pool->ReadyPids();
    if (now[2] != victim && now[2] > 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(now[2], victim);
  EXPECT_TRUE(pool->WaitAllReady(kGenerous));
  // The new process answers.
  for (int i = 0; i < 20; ++i) {
    auto r = pool->Exec("echo", Args(i));
    EXPECT_TRUE(r.ok()) << r.error().message();
  }
  bool found = false;
  for (const auto& e : events_.Get()) {
    if (e.state == ProcessState::kRestarting && e.pid == victim) {
      found = true;
      EXPECT_TRUE(Contains(e.detail, "health checks")) << e.detail;
    }
  }
  EXPECT_TRUE(found);
  pool->Shutdown();
}

// Waits up to kGenerous for `done`.
template <typename F>
bool WaitUntil(F done) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A process that seems stuck takes no new calls while another can take them, long before the
// health checks would replace it: a stopped one whose calls run out their deadlines, one whose
// health check goes unanswered, one whose call has run far longer than the pool's calls do.
TEST_F(PoolTest, StalledProcessTakesNoNewCalls) {
  {
    // Stopped, with no health check to tell: the calls that reach it end at their deadline, and
    // after the first of them the others go to the live process.
    PoolOptions o = Options(2);
    o.health_interval = 0ms;
    auto started = Pool::Start(o);
    ASSERT_TRUE(started.ok()) << started.error().message();
    std::unique_ptr<Pool> pool = std::move(started.value());
    ASSERT_TRUE(pool->WaitAllReady(kGenerous));
    const pid_t victim = pool->ReadyPids()[1];
    ASSERT_GT(victim, 0);  // never kill(-1, ...): that signals every process
    ASSERT_TRUE(StopProcess(victim));
    int failed = 0;
    for (int i = 0; i < 40; ++i) {
      failed += !pool->Exec("echo", Args(i), {.timeout = 400ms}).ok();
    }
    EXPECT_LE(failed, 2);
    PoolMetrics m = pool->Metrics();
    EXPECT_TRUE(m.slots[1].stalled);
    EXPECT_FALSE(m.slots[0].stalled);
    EXPECT_LE(m.slots[1].calls, 2u);
    ::kill(victim, SIGCONT);
    pool->Shutdown();
  }
  {
    // Stopped while idle: its overdue health check holds new calls back, and its answer after
    // SIGCONT lets them through again.
    PoolOptions o = Options(2, QOVA_PROBE_EXE);
    o.health_interval = 100ms;
    o.health_timeout = 20s;
    o.health_failures = 1000;  // never replaced here
    auto started = Pool::Start(o);
    ASSERT_TRUE(started.ok()) << started.error().message();
    std::unique_ptr<Pool> pool = std::move(started.value());
    ASSERT_TRUE(pool->WaitAllReady(kGenerous));
    const pid_t victim = pool->ReadyPids()[0];
    ASSERT_GT(victim, 0);
    ASSERT_TRUE(StopProcess(victim));
    ASSERT_TRUE(WaitUntil([&] { return pool->Metrics().slots[0].stalled; }));
    const pid_t other = pool->ReadyPids()[1];
    for (int i = 0; i < 20; ++i) {
      auto r = pool->Exec("pid", nullptr);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r.value()->Bytes, std::to_string(other));
    }
    ASSERT_EQ(::kill(victim, SIGCONT), 0);
    ASSERT_TRUE(WaitUntil([&] { return !pool->Metrics().slots[0].stalled; }));
    std::set<std::string> answered_by;
    for (int i = 0; i < 20; ++i) {
      auto r = pool->Exec("pid", nullptr);
      ASSERT_TRUE(r.ok()) << r.error().message();
      answered_by.insert(*r.value()->Bytes);
    }
    EXPECT_EQ(answered_by.count(std::to_string(victim)), 1u) << "the process got no calls again";
    EXPECT_EQ(pool->Metrics().restarts, 0u);
    pool->Shutdown();
  }
  {
    // A call that runs far longer than the pool's calls do: its process takes no new calls
    // until it ends, even once the other process is busier.
    PoolOptions o = Options(2, QOVA_PROBE_EXE);
    o.health_interval = 0ms;
    auto started = Pool::Start(o);
    ASSERT_TRUE(started.ok()) << started.error().message();
    std::unique_ptr<Pool> pool = std::move(started.value());
    ASSERT_TRUE(pool->WaitAllReady(kGenerous));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool->Exec("echo", Args(i)).ok());
    std::thread slow([&] { EXPECT_TRUE(pool->Exec("sleep", Args(4000)).ok()); });
    size_t busy = 2;
    ASSERT_TRUE(WaitUntil([&] {
      for (const SlotMetrics& s : pool->Metrics().slots) {
        if (s.stalled) busy = static_cast<size_t>(s.slot);
      }
      return busy < 2;
    }));
    const std::uint64_t before = pool->Metrics().slots[busy].calls;
    // Two callers keep the other process busier than the stalled one; the calls still go there.
    std::vector<std::thread> callers;
    std::atomic<int> failed{0};
    for (int c = 0; c < 2; ++c) {
      callers.emplace_back([&] {
        for (int i = 0; i < 20; ++i) failed += !pool->Exec("sleep", Args(5)).ok();
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(failed.load(), 0);
    const PoolMetrics m = pool->Metrics();
    EXPECT_EQ(m.slots[busy].calls, before) << "new calls reached the stalled process";
    EXPECT_EQ(m.slots[busy].in_flight, 1u);
    slow.join();
    pool->Shutdown();
  }
}

// A call caught on a process that the health check kills says that the pool killed it, not that
// someone outside did.
TEST_F(PoolTest, CallOnAProcessTheHealthCheckKillsSaysSo) {
  PoolOptions o = Options(1);
  o.health_interval = 500ms;
  o.health_timeout = 500ms;
  o.health_failures = 2;
  auto started = Pool::Start(o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<Pool> pool = std::move(started.value());
  ASSERT_TRUE(pool->WaitAllReady(kGenerous));
  const pid_t victim = pool->ReadyPids()[0];
  ASSERT_GT(victim, 0);  // never kill(-1, ...): that signals every process
  ASSERT_TRUE(StopProcess(victim));
  // Sent at once, long before two checks can have failed: it goes to the stopped process.
  auto r = pool->Exec("echo", Args(1));
  ASSERT_FALSE(r.ok());
  const std::string& e = r.error().message();
  EXPECT_TRUE(Contains(e, "plugin process 0 (pid " + std::to_string(victim) + ")")) << e;
  EXPECT_TRUE(Contains(e, "the pool killed it after 2 failed health checks")) << e;
  EXPECT_FALSE(Contains(e, "from outside")) << e;
  // Its replacement answers.
  auto again = pool->Exec("echo", Args(2));
  EXPECT_TRUE(again.ok()) << again.error().message();
  pool->Shutdown();
}

// However slowly a plug-in ends, a plug-in process or a pool that is released has reaped it by
// then: the moment it is gone no child of it is left, running or unreaped, and no socket. The
// plug-in is a shell (the host's child) that runs `user` and then takes its time: by itself,
// after SIGTERM, or not until SIGKILL.
TEST_F(PoolTest, PluginSlowToExitIsReapedOnRelease) {
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds stop_timeout, kill_grace;
  };
  const std::string user = std::string("'") + QOVA_USER_EXE + "'\n";
  const Case cases[] = {
      // Ends a second after its server did, within the stop time-out.
      {"slow", user + "sleep 1\n", 5000ms, 5000ms},
      // Still there at the stop time-out, and ends a second after SIGTERM.
      {"slow_after_term", "trap 'sleep 1; exit 0' TERM\n" + user + "sleep 60 &\nwait\n", 200ms,
       5000ms},
      // Ignores SIGTERM: only SIGKILL, after the grace, ends it.
      {"ignores_term", "trap '' TERM\n" + user + "sleep 60\n", 200ms, 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolOptions o = Options(2, Script(c.name, c.body));
    o.launch.stop_timeout = c.stop_timeout;
    o.launch.kill_grace = c.kill_grace;
    o.health_interval = 0ms;
    auto process = PluginProcess::Start(o.launch);
    ASSERT_TRUE(process.ok()) << process.error().message();
    process.value().reset();  // released without a Shutdown of its own
    EXPECT_TRUE(NoChildren()) << "after a plug-in process";
    EXPECT_EQ(CountEntries(tmp_.path()), static_cast<int>(scripts_.size()));

    auto started = Pool::Start(o);
    ASSERT_TRUE(started.ok()) << started.error().message();
    ASSERT_TRUE(started.value()->WaitAllReady(kGenerous));
    auto r = started.value()->Exec("echo", Args(1));
    EXPECT_TRUE(r.ok()) << r.error().message();
    started.value().reset();
    EXPECT_TRUE(NoChildren()) << "after a pool";
    EXPECT_EQ(CountEntries(tmp_.path()), static_cast<int>(scripts_.size()));
  }
  EXPECT_EQ(events_.Count(ProcessState::kStopped), 6);
  EXPECT_EQ(events_.Count(ProcessState::kRestarting), 0);
}

TEST_F(PoolTest, StartStopCyclesLeaveNothingBehind) {
  // QOVA_POOL_CYCLES sets the count (CI's heavy stage runs 1000).
  int cycles = 20;
  if (const char* env = std::getenv("QOVA_POOL_CYCLES")) cycles = std::atoi(env);
  PoolOptions o = Options(4);
  o.on_state = nullptr;
  auto cycle = [&] {
    auto started = Pool::Start(o);
    ASSERT_TRUE(started.ok()) << started.error().message();
    auto r = started.value()->Exec("echo", Args(1));
    ASSERT_TRUE(r.ok()) << r.error().message();
    started.value()->Shutdown();
  };
  // One cycle first: gRPC keeps a few descriptors and threads of its own after first use.
  cycle();
  const int fds = CountOpenDescriptors();
  for (int i = 0; i < cycles && !HasFatalFailure(); ++i) {
    cycle();
    ASSERT_EQ(CountEntries(tmp_.path()), 0) << "cycle " << i;
    ASSERT_TRUE(NoChildren()) << "cycle " << i;
  }
  // gRPC may hold on to a descriptor or two for a moment after a channel goes.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (CountOpenDescriptors() > fds && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(CountOpenDescriptors(), fds);
}

}  // namespace
}  // namespace qova::host
