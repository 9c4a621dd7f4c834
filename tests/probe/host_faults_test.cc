// The host side against a plug-in that misbehaves on request (the probe, see probe_plugin.cc),
// through qova/host as a C++ host uses it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "grpc_stdio.grpc.pb.h"
#include "gtest/gtest.h"
#include "qova/any/variant.h"
#include "qova/host/launcher.h"
#include "qova/host/model_process.h"
#include "qova/host/pool.h"
#include "qova/logging/logger.h"
#include "qova/modelcall/grpc.h"
#include "qova/testing/collected_output.h"
#include "qova/testing/files.h"
#include "qova/testing/plugin_fixture.h"
#include "qova/testing/recording_output.h"
#include "qova/testing/run_process.h"
#include "qova/testing/spawn.h"
#include "qova/testing/stderr_lines.h"
#include "qova/testing/temp_dir.h"
#include "tests/probe/probe_filler.h"

namespace qova {
namespace {

using namespace std::chrono_literals;

using modelcall::MakeArgs;
using testing::CallText;
using testing::ReadFile;

using probe::Filler;

std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class HostFaultsTest : public ::testing::Test {
 protected:
  host::LaunchOptions Options() {
    return testing::PluginOptions(QOVA_PROBE_EXE, tmp_.path(), stderr_);
  }
  std::unique_ptr<host::PluginProcess> Start(host::LaunchOptions o) {
    return testing::StartPlugin(std::move(o));
  }
  static std::shared_ptr<modelcall::Model> Model(host::PluginProcess& p) {
    auto model = p.Dispense();
    EXPECT_TRUE(model.ok()) << model.error().message();
    return model.ok() ? model.value() : nullptr;
  }

  void TearDown() override {
    EXPECT_EQ(stderr_.Reports(), std::vector<std::string>{});
    EXPECT_EQ(tmp_.Entries(), std::vector<std::string>{}) << "left behind in TMPDIR";
  }

  testing::TempDir tmp_{"qova-host-faults"};
  testing::StderrLines stderr_;
};

TEST_F(HostFaultsTest, ProbeAnswersItsCalls) {
  auto p = Start(Options());
  ASSERT_NE(p, nullptr);
  auto model = Model(*p);
  ASSERT_NE(model, nullptr);
  struct Case {
    std::string name;
    any::List args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"echo", MakeArgs({1, "x"}), R"({"args":[1,"x"],"name":"echo"} map)"},
      {"reply", MakeArgs({3}), "rrr string"},
      {"sleep", MakeArgs({10}), "ok string"},
      {"busy", MakeArgs({1000}), "ok string"},
      {"nope", nullptr, "error: unknown probe call \"nope\""},
  };
  for (const Case& c : cases) EXPECT_EQ(CallText(*model, c.name, c.args), c.want) << c.name;
  EXPECT_EQ(CallText(*model, "exit", MakeArgs({3})), "error: plugin exited: exit status 3");
  auto exit = p->Shutdown();
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit->Describe(), "exit status 3");
}

// A default LaunchOptions (only the path) starts a model plug-in.
TEST_F(HostFaultsTest, DefaultOptionsStartAModelPlugin) {
  host::LaunchOptions o;
  o.path = QOVA_PROBE_EXE;
  o.env = {"TMPDIR=" + tmp_.path()};
  auto p = Start(std::move(o));
  ASSERT_NE(p, nullptr);
  auto model = Model(*p);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(CallText(*model, "echo"), R"({"args":null,"name":"echo"} map)");
  ASSERT_TRUE(p->Shutdown().ok());
}

// ModelProcess starts a plug-in and hands back its model in one step; a call's deadline is given
// the same way to it and to a pool.
TEST_F(HostFaultsTest, OneStepStartAndOneWayToGiveACallItsDeadline) {
  auto started = host::ModelProcess::Start(Options());
  ASSERT_TRUE(started.ok()) << started.error().message();
  host::ModelProcess& model = *started.value();
  EXPECT_GT(model.process().pid(), 0);
  EXPECT_EQ(CallText(model, "echo", MakeArgs({1})), R"({"args":[1],"name":"echo"} map)");

  host::PoolOptions pool_options;
  pool_options.launch = Options();
  auto pool = host::Pool::Start(pool_options);
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  const std::string late = "error: " + modelcall::DeadlineExceededMessage(100ms);
  for (modelcall::ModelWithOptions* m :
       {static_cast<modelcall::ModelWithOptions*>(&model),
        static_cast<modelcall::ModelWithOptions*>(pool.value().get())}) {
    auto direct = m->Exec("sleep", MakeArgs({5000}), {.timeout = 100ms});
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ("error: " + direct.error().message(), late);
    auto through = modelcall::ExecWithOptions(*m, "sleep", MakeArgs({5000}), {.timeout = 100ms});
    ASSERT_FALSE(through.ok());
    EXPECT_EQ("error: " + through.error().message(), late);
  }
  pool.value()->Shutdown();

  // The model's errors are the launcher's: a crash says how it ended and why.
  EXPECT_EQ(CallText(model, "crash"),
            "error: plugin exited: killed by signal 6 (Aborted); likely cause: the plugin crashed "
            "(see its standard error)");
  auto exit = model.Shutdown();
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit->Describe(), "killed by signal 6 (Aborted)");

  host::LaunchOptions missing = Options();
  missing.path = tmp_.path() + "/none";
  auto failed = host::ModelProcess::Start(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("none"), std::string::npos) << failed.error().message();
}

// Past its deadline a call fails with DEADLINE_EXCEEDED and a message that says so, and the
// model sees the call cancelled; the plug-in goes on serving. The deadline comes from the
// launch's default or from the call's own options.
TEST_F(HostFaultsTest, CallPastItsDeadlineFailsAndIsCancelledInThePlugin) {
  host::LaunchOptions o = Options();
  o.call_timeout = 300ms;
  auto p = Start(std::move(o));
  ASSERT_NE(p, nullptr);
  auto model = Model(*p);
  ASSERT_NE(model, nullptr);

  // The launch's default.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(CallText(*model, "wait_cancel", MakeArgs({60000})),
            "error: deadline exceeded: no reply within the call's time-out of 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_TRUE(stderr_.WaitFor("probe call cancelled", 1, 30s)) << "the model never saw it";

  // The call's own option, and its code.
  auto* client = dynamic_cast<modelcall::ModelWithOptions*>(model.get());
  ASSERT_NE(client, nullptr);
  modelcall::CallOptions options;
  options.timeout = 200ms;
  auto r = client->Exec("wait_cancel", MakeArgs({60000}), options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "deadline exceeded: no reply within the call's time-out of 200 ms");
  EXPECT_TRUE(stderr_.WaitFor("probe call cancelled", 2, 30s));

  // A call's own longer time-out wins over the default, and a quick call is unaffected.
  options.timeout = 60s;
  r = modelcall::ExecWithOptions(*model, "sleep", MakeArgs({600}), options);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(CallText(*model, "echo"), R"({"args":null,"name":"echo"} map)");
  ASSERT_TRUE(p->Shutdown().ok());
}

// A call that the host's own Shutdown ends says so.
TEST_F(HostFaultsTest, CallEndedByTheHostsShutdownSaysSo) {
  auto p = Start(Options());
  ASSERT_NE(p, nullptr);
  auto model = Model(*p);
  ASSERT_NE(model, nullptr);
  std::string during;
  std::thread caller([&] { during = CallText(*model, "hang"); });
  ASSERT_TRUE(stderr_.WaitFor("", 0, 1s));
  std::this_thread::sleep_for(300ms);  // the call is on its way (either outcome is checked)
  ASSERT_TRUE(p->Shutdown().ok());
  caller.join();
  EXPECT_NE(during.find("shut down by the host"), std::string::npos) << during;
  EXPECT_EQ(CallText(*model, "echo"), "error: plugin was shut down by the host (exit status 0)");
}

// Collects the bytes a callback receives.
using Collected = testing::CollectedOutput;

// True once `pid` is gone (or a zombie waiting for its parent).
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool WaitGone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The pid in `file`, waiting for it to be written; -1 when it never is.
pid_t ReadPid(const std::string& file, std::chrono::milliseconds timeout = 30s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream in(file);
    pid_t pid = -1;
    if (in >> pid && pid > 0) return pid;
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

// Output over the pipe's size in one call, with nobody reading it, does not block the plug-in:
// the launcher keeps the standard-stream call open and drains it, to the callbacks, to the
// logger as records naming their stream, or into the tail kept for errors.
TEST_F(HostFaultsTest, OutputOfACallIsDrainedWhateverTheHostListensTo) {
  modelcall::CallOptions bounded;
  bounded.timeout = 60s;  // a blocked plug-in fails the test instead of hanging it
  for (const char* how : {"nothing", "logger", "callbacks"}) {
    SCOPED_TRACE(how);
    host::LaunchOptions o = Options();
    auto records = std::make_shared<testing::RecordingOutput>();
    Collected out, err;
    if (std::string(how) == "logger") {
      o.logger = std::make_shared<logging::Logger>(logging::Level::Info, records);
    } else if (std::string(how) == "callbacks") {
      o.on_stdout = out.Hook();
      o.on_stderr = err.Hook();
    }
    auto p = Start(std::move(o));
    ASSERT_NE(p, nullptr);
    auto model = Model(*p);
    ASSERT_NE(model, nullptr);
    for (const char* stream : {"stdout", "stderr"}) {
      auto r = modelcall::ExecWithOptions(*model, stream, MakeArgs({70000}), bounded);
      ASSERT_TRUE(r.ok()) << stream << ": " << r.error().message();
    }
    // Without callbacks and logger the output leaves its trace in the tail that errors show
    // (looked at before Shutdown, whose own records come after it).
    std::vector<std::string> tail;
    if (std::string(how) == "nothing") {
      const auto until = std::chrono::steady_clock::now() + 30s;
      auto traced = [&] {
        tail = p->StderrTail();
        return std::any_of(tail.begin(), tail.end(), [](const std::string& l) {
          return l == "[stdout] " + std::string(99, 'o') || l == "[stderr] " + std::string(99, 'e');
        });
      };
      while (!traced() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(p->Shutdown().ok());
    if (std::string(how) == "callbacks") {
      EXPECT_TRUE(out.Text() == Filler(70000, 'o')) << out.Text().size() << " bytes";
      EXPECT_TRUE(err.Text() == Filler(70000, 'e')) << err.Text().size() << " bytes";
    } else if (std::string(how) == "logger") {
      int from_stdout = 0, from_stderr = 0;
      for (const auto& line : records->Records()) {
        from_stdout += line.find("\"stream\":\"stdout\"") != std::string::npos;
        from_stderr += line.find("\"stream\":\"stderr\"") != std::string::npos;
      }
      EXPECT_EQ(from_stdout, 700);  // one record per line
      EXPECT_EQ(from_stderr, 700);
    } else {
      ASSERT_FALSE(tail.empty());
      EXPECT_TRUE(tail.back() == "[stdout] " + std::string(99, 'o') ||
                  tail.back() == "[stderr] " + std::string(99, 'e'))
          << tail.back();
    }
  }
}

// The same through qova-call, which sets no output callbacks.
TEST_F(HostFaultsTest, QovaCallReturnsWhenThePluginPrintsMuch) {
  testing::ProcessResult r = testing::RunProcess(
      QOVA_CALL_EXE, {"TMPDIR=" + tmp_.path()}, {"--timeout", "60s", QOVA_PROBE_EXE, "stdout", "70000"});
  EXPECT_EQ(r.status, 0) << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("ok"), std::string::npos) << r.stdout_text;
}

// Everything the model printed before Shutdown reaches the host before Shutdown returns.
TEST_F(HostFaultsTest, OutputOfTheLastCallBeforeShutdownIsDelivered) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    host::LaunchOptions o = Options();
    Collected out;
    o.on_stdout = out.Hook();
    auto p = Start(std::move(o));
    ASSERT_NE(p, nullptr);
    auto model = Model(*p);
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(CallText(*model, "stdout", MakeArgs({3000})), "ok string");
    ASSERT_TRUE(p->Shutdown().ok());
    ASSERT_EQ(out.Text().size(), 3000u);
  }
}

// A rejected handshake (a banner line first) leaves no socket file behind, and no process;
// also when the plug-in runs under a wrapper script, as its grandchild.
TEST_F(HostFaultsTest, RejectedHandshakeLeavesNoSocketNorProcess) {
  for (const char* exe : {QOVA_PROBE_EXE, QOVA_PROBE_WRAPPER}) {
    SCOPED_TRACE(exe);
    const std::string pid_file = tmp_.path() + "/../" + Basename(tmp_.path()) + ".pid";
    host::LaunchOptions o = Options();
    o.path = exe;
    o.env.push_back("QOVA_PROBE_BANNER=hello from the probe");
    o.env.push_back("QOVA_PROBE_PID_FILE=" + pid_file);
    auto started = host::PluginProcess::Start(std::move(o));
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().message().find("malformed handshake line \"hello from the probe\""),
              std::string::npos)
        << started.error().message();
    const pid_t probe = ReadPid(pid_file);
    ::unlink(pid_file.c_str());
    ASSERT_GT(probe, 0);
    EXPECT_TRUE(WaitGone(probe, 1s)) << "the probe outlived the failed start";
    EXPECT_EQ(tmp_.Entries(), std::vector<std::string>{});
  }
}

// A handshake time-out stops the plug-in with SIGTERM first, and with it its whole process
// group: a plug-in started through a wrapper script does not survive.
TEST_F(HostFaultsTest, HandshakeTimeOutStopsTheWholeGroupWithSigtermFirst) {
  for (const char* exe : {QOVA_PROBE_EXE, QOVA_PROBE_WRAPPER}) {
    SCOPED_TRACE(exe);
    const std::string base = tmp_.path() + "/../" + Basename(tmp_.path());
    host::LaunchOptions o = Options();
    o.path = exe;
    o.start_timeout = 1s;
    o.env.push_back("QOVA_PROBE_DELAY_MS=600000");
    o.env.push_back("QOVA_PROBE_PID_FILE=" + base + ".pid");
    o.env.push_back("QOVA_PROBE_TERM_FILE=" + base + ".term");
    auto started = host::PluginProcess::Start(std::move(o));
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().message().find("timeout waiting for the plugin's handshake line"),
              std::string::npos);
    const pid_t probe = ReadPid(base + ".pid");
    ASSERT_GT(probe, 0);
    EXPECT_TRUE(WaitGone(probe, 1s)) << "the probe outlived the failed start";
    EXPECT_EQ(ReadFile(base + ".term"), "term") << "the probe was not sent SIGTERM";
    ::unlink((base + ".pid").c_str());
    ::unlink((base + ".term").c_str());
  }
}

// A host killed outright: the plug-in's parent-death signal (SIGTERM) lets it remove its
// socket and leave.
TEST_F(HostFaultsTest, KilledHostLeavesNoPluginNorSocket) {
  const std::string pid_file = tmp_.path() + "/../" + Basename(tmp_.path()) + ".pid";
  pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    ::setenv("QOVA_PROBE_PID_FILE", pid_file.c_str(), 1);
    const char* argv[] = {QOVA_CALL_EXE, QOVA_PROBE_EXE, "hang", nullptr};
    ::execv(argv[0], const_cast<char**>(argv));
    ::_exit(127);
  }
  const pid_t probe = ReadPid(pid_file);
  ::unlink(pid_file.c_str());
  ASSERT_GT(probe, 0);
  // The call is on its way once the socket exists; kill the host then.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (tmp_.Sockets("plugin").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  ::kill(host, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  EXPECT_TRUE(WaitGone(probe, 30s)) << "the plug-in outlived its host";
  const auto empty_by = std::chrono::steady_clock::now() + 10s;
  while (!tmp_.Entries().empty() && std::chrono::steady_clock::now() < empty_by) {
    std::this_thread::sleep_for(20ms);
  }
}

// A plug-in started from a thread that then ends keeps serving: its life follows the host
// process, not the starting thread. Under the wrapper script the direct child is a shell, which
// does not set a parent-death signal of its own.
TEST_F(HostFaultsTest, PluginOutlivesTheThreadThatStartedIt) {
  for (const char* exe : {QOVA_PROBE_EXE, QOVA_PROBE_WRAPPER}) {
    SCOPED_TRACE(exe);
    host::LaunchOptions o = Options();
    o.path = exe;
    std::unique_ptr<host::PluginProcess> p;
    std::thread starter([&] { p = Start(o); });
    starter.join();
    ASSERT_NE(p, nullptr);
    std::this_thread::sleep_for(500ms);  // a parent-death signal would have arrived by now
    EXPECT_FALSE(p->exit_info().has_value()) << p->exit_info()->Describe();
    auto model = Model(*p);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(CallText(*model, "echo"), R"({"args":null,"name":"echo"} map)");
    auto exit = p->Shutdown();
    ASSERT_TRUE(exit.ok());
    EXPECT_EQ(exit->Describe(), "exit status 0");
  }
}

// A killed plug-in's error names the signal and its likely cause.
TEST_F(HostFaultsTest, KilledPluginsErrorNamesTheLikelyCause) {
  auto p = Start(Options());
  ASSERT_NE(p, nullptr);
  auto model = Model(*p);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(CallText(*model, "crash").rfind("error: plugin exited: killed by signal 6", 0), 0u);
  EXPECT_NE(CallText(*model, "echo").find("likely cause: the plugin crashed"), std::string::npos);
  // Shutting down (reaping) a plug-in that crashed does not turn its end into the host's doing.
  auto exit = p->Shutdown();
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit->Describe().rfind("killed by signal 6", 0), 0u) << exit->Describe();
  const std::string after = CallText(*model, "echo");
  EXPECT_EQ(after.rfind("error: plugin exited: killed by signal 6", 0), 0u) << after;
  EXPECT_NE(after.find("likely cause: the plugin crashed"), std::string::npos) << after;

  // A signal the host sent itself is not taken for one from outside.
  auto q = Start(Options());
  ASSERT_NE(q, nullptr);
  auto killed = Model(*q);
  ASSERT_NE(killed, nullptr);
  q->Signal(SIGKILL);
  ASSERT_TRUE(q->WaitExit(30s).has_value());
  EXPECT_EQ(CallText(*killed, "echo"),
            "error: plugin exited: killed by signal 9 (Killed); likely cause: this host sent it");
}

// Replies and requests larger than the host's limit fail with an error that says the limit is
// the host's and how to raise it; raised, the same reply arrives whole.
TEST_F(HostFaultsTest, MessageSizeLimitIsTheHostsAndCanBeRaised) {
  {
    auto p = Start(Options());
    ASSERT_NE(p, nullptr);
    auto model = Model(*p);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(CallText(*model, "reply", MakeArgs({5000000})),
              "error: reply larger than this host's message size limit of 4194304 bytes (raise "
              "LaunchOptions::max_message_size): Received message larger than max (5000013 vs. "
              "4194304)");
    std::string big = CallText(*model, "echo", MakeArgs({std::string(5000000, 'x')}));
    EXPECT_EQ(big.rfind("error: request larger than this host's message size limit of 4194304 "
                        "bytes (raise LaunchOptions::max_message_size): Sent message larger than max",
                        0),
              0u)
        << big.substr(0, 200);
    EXPECT_EQ(CallText(*model, "reply", MakeArgs({3})), "rrr string");  // still serving
    ASSERT_TRUE(p->Shutdown().ok());
  }
  host::LaunchOptions o = Options();
  o.max_message_size = 8 * 1024 * 1024;
  auto p = Start(std::move(o));
  ASSERT_NE(p, nullptr);
  auto model = Model(*p);
  ASSERT_NE(model, nullptr);
  auto r = model->Exec("reply", MakeArgs({5000000}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value()->Bytes->size(), 5000000u);
  // The plug-in takes the host's limit for the requests it receives: past gRPC's 4 MiB.
  auto echoed = model->Exec("echo", MakeArgs({std::string(5000000, 'x')}));
  ASSERT_TRUE(echoed.ok()) << echoed.error().message();
  EXPECT_GT(echoed.value()->Bytes->size(), 5000000u);
  ASSERT_TRUE(p->Shutdown().ok());
}

// The limit the launcher passes to the plug-in, as the plug-in takes it: a limit of the
// plug-in's own (here one set in the environment by hand, as a plug-in that ignores the host's
// would have) is named as the plug-in's; no limit on either side carries large requests; a
// value that does not parse leaves gRPC's default, with a warn record.
TEST_F(HostFaultsTest, ThePluginReceivesUpToTheLimitItIsGiven) {
  struct Case {
    const char* name;
    int host_limit;
    const char* plugin_env;  // null: what the launcher passes
    size_t request;
    std::string want;  // prefix of the call's text
  };
  const Case cases[] = {
      {"the plugin's own limit", 16 << 20, "QOVA_MAX_MESSAGE_SIZE=1000", 5000,
       "error: request larger than the plugin's message size limit of 1000 bytes (the plugin "
       "ignored the limit passed in QOVA_MAX_MESSAGE_SIZE; a qova plugin receives up to "
       "LaunchOptions::max_message_size): Received message larger than max ("},
      {"no limit anywhere", -1, nullptr, 5000000, "{\"args\":[\"xxx"},
      {"an invalid value", 16 << 20, "QOVA_MAX_MESSAGE_SIZE=4MiB", 5000000,
       "error: request larger than the plugin's message size limit of 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::LaunchOptions o = Options();
    o.max_message_size = c.host_limit;
    if (c.plugin_env != nullptr) o.env.push_back(c.plugin_env);
    Collected err;
    o.on_stderr_line = err.Hook();
    auto p = Start(std::move(o));
    ASSERT_NE(p, nullptr);
    auto model = Model(*p);
    ASSERT_NE(model, nullptr);
    const std::string got = CallText(*model, "echo", MakeArgs({std::string(c.request, 'x')}));
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << got.substr(0, 300);
    EXPECT_EQ(CallText(*model, "reply", MakeArgs({3})), "rrr string");  // still serving
    ASSERT_TRUE(p->Shutdown().ok());
    const bool warned =
        err.Text().find("invalid message size limit, using the default") != std::string::npos;
    EXPECT_EQ(warned, std::string(c.name) == "an invalid value") << err.Text();
  }
}

// What the plug-in's program, or a process it started, writes to descriptor 1 after the
// handshake reaches the host; a process it started does not outlive its Shutdown.
TEST_F(HostFaultsTest, DescriptorOneOutputIsRelayedAndChildrenEndWithThePlugin) {
  host::LaunchOptions o = Options();
  Collected out;
  o.on_stdout = out.Hook();
  auto p = Start(std::move(o));
  ASSERT_NE(p, nullptr);
  auto model = Model(*p);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(CallText(*model, "fd1", MakeArgs({150})), "ok string");
  std::string spawned = CallText(*model, "spawn", MakeArgs({"from a child\n"}));
  const pid_t child = std::atoi(spawned.c_str());
  ASSERT_GT(child, 0) << spawned;
  EXPECT_TRUE(out.WaitFor("from a child\n", 30s)) << out.Text();
  ASSERT_TRUE(p->Shutdown().ok());
  EXPECT_NE(out.Text().find(Filler(150, 'd')), std::string::npos);
  EXPECT_TRUE(WaitGone(child, 1s)) << "the plug-in's child outlived it";
}

// Relayed records keep the plug-in's own time stamp.
TEST_F(HostFaultsTest, RelayedRecordsKeepThePluginsTimeStamp) {
  host::LaunchOptions o = Options();
  auto records = std::make_shared<testing::RecordingOutput>();
  o.logger = std::make_shared<logging::Logger>(logging::Level::Trace, records);
  auto p = Start(std::move(o));
  ASSERT_NE(p, nullptr);
  auto model = Model(*p);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(CallText(*model, "log", MakeArgs({"stamped"})), "ok string");
  ASSERT_TRUE(stderr_.WaitFor("stamped", 1, 30s));
  std::this_thread::sleep_for(1100ms);  // a re-stamped record would differ by a second
  ASSERT_TRUE(p->Shutdown().ok());
  auto stamp = [](const std::string& line) {
    size_t at = line.find("\"@timestamp\":\"");
    if (at == std::string::npos) return std::string();
    at += 14;
    return line.substr(at, line.find('"', at) - at);
  };
  std::string raw, relayed;
  for (const auto& l : stderr_.Lines()) {
    if (l.find("stamped") != std::string::npos) raw = stamp(l);
  }
  for (const auto& l : records->Records()) {
    if (l.find("stamped") != std::string::npos) relayed = stamp(l);
  }
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(relayed, raw);
}

// A host may call as soon as it has read the handshake line, so what a call prints must go to
// the stdio stream however soon it comes. Here the line cannot be written at all (the plug-in's
// standard output is a full pipe) while a call is made on the socket: its standard-error output
// still arrives on the stream, not on the plug-in's descriptor 2.
TEST(HandshakeOrderTest, OutputOfACallMadeBeforeTheLineIsReadReachesTheStream) {
  qova::testing::TempDir tmp("qova-order");
  int out[2], err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ::fcntl(out[1], F_SETFL, O_NONBLOCK);
  const std::string junk(4096, 'j');
  while (::write(out[1], junk.data(), junk.size()) > 0) {
  }
  ::fcntl(out[1], F_SETFL, 0);
  const pid_t pid = testing::Spawn({QOVA_PROBE_EXE},
                                   testing::HandStartedPluginEnvironment(tmp.path()),
                                   {{1, out[1]}, {2, err[1]}});
  ASSERT_GT(pid, 0);
  ::close(out[1]);
  ::close(err[1]);
  struct Reap {
    pid_t pid;
    int fds[2];
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } reap{pid, {out[0], err[0]}};

  // The socket exists before the line is written.
  std::string socket;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       socket.empty() && std::chrono::steady_clock::now() < until;) {
    for (const auto& name : tmp.Sockets("plugin")) socket = tmp.path() + "/" + name;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(socket.empty()) << "no socket in " << tmp.path();
  auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 30s));

  grpc::ClientContext stdio_context;
  stdio_context.set_deadline(std::chrono::system_clock::now() + 30s);
  auto stream = ::plugin::GRPCStdio::NewStub(channel)->StreamStdio(&stdio_context,
                                                                   ::google::protobuf::Empty());
  modelcall::ClientGRPC client(modelcall::NewModelClient(channel));
  EXPECT_EQ(CallText(client, "stderr", MakeArgs({any::Variant(std::int64_t{20})})), "ok string");
  std::string received;
  ::plugin::StdioData data;
  while (received.size() < 20 && stream->Read(&data)) {
    if (data.channel() == ::plugin::StdioData::STDERR) received += data.data();
  }
  EXPECT_EQ(received, Filler(20, 'e'));
  stdio_context.TryCancel();
}

}  // namespace
}  // namespace qova
