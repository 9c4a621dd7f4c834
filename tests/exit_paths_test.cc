// How the real `user` executable ends when its host does not call Shutdown: on SIGTERM, and when
// the host process dies (a host that is not ours, killed with SIGKILL). Either way it ends as
// after Shutdown: its socket file is removed and it exits with status 0. Also: a plug-in whose
// forking host thread ends lives on, and a plug-in process frees what it allocated.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "qova/host/launcher.h"
#include "qova/modelcall/grpc.h"
#include "qova/testing/files.h"
#include "qova/testing/sanitizers.h"
#include "qova/testing/spawn.h"
#include "qova/testing/stderr_lines.h"
#include "qova/testing/temp_dir.h"

namespace qova {
namespace {

using namespace std::chrono_literals;

using testing::ReadLine;

// Waits up to `timeout` for child `pid` (ours, or adopted as a subreaper) to end. Looks at
// least once, however short the time-out and however late this thread runs.
std::optional<int> WaitStatus(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// A plug-in started by hand, as a host that is not ours would: the handshake line on a pipe.
struct Started {
  pid_t pid = -1;
  std::string socket;
  int stdout_fd = -1;
};

class ExitPathsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(tmp_.Entries(), std::vector<std::string>{}) << "left behind in TMPDIR";
  }

  // Starts `argv` with the plug-in's environment, standard output on a pipe and, when `extra`
  // is given, descriptor 3 on a second pipe whose read end is stored there.
  pid_t Spawn(std::vector<std::string> argv, int* out, int* extra = nullptr) {
    int o[2], x[2] = {-1, -1};
    if (::pipe(o) != 0) return -1;
    if (extra != nullptr && ::pipe(x) != 0) return -1;
    std::vector<testing::ChildFd> fds = {{1, o[1]}};
    if (extra != nullptr) fds.push_back({3, x[1]});
    const pid_t pid = testing::Spawn(argv, testing::HandStartedPluginEnvironment(tmp_.path()), fds);
    ::close(o[1]);
    *out = o[0];
    if (extra != nullptr) {
      ::close(x[1]);
      *extra = x[0];
    }
    return pid;
  }

  Started StartDirect() {
    Started s;
    s.pid = Spawn({QOVA_USER_EXE}, &s.stdout_fd);
    auto line = host::ParseHandshakeLine(ReadLine(s.stdout_fd), {1}, false);
    EXPECT_TRUE(line.ok()) << line.error().message();
    if (line.ok()) s.socket = line->address;
    return s;
  }

  static std::string Echo(const std::string& socket, const std::string& name) {
    auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
    auto model = modelcall::PluginMap().at("model")->AsGRPC()->NewClient(nullptr, channel);
    if (!model.ok()) return "client: " + model.error().message();
    auto r = model.value()->Exec(name, nullptr);
    if (!r.ok()) return "error: " + r.error().message();
    return *r.value()->Bytes;
  }

  testing::TempDir tmp_{"qova-exit"};
};

TEST_F(ExitPathsTest, SigtermEndsThePluginAsShutdownDoes) {
  // At once after the handshake line (a host that rejects the line stops the plug-in so), and
  // after calls have been served.
  for (bool serve_first : {false, true}) {
    SCOPED_TRACE(serve_first);
    Started s = StartDirect();
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(testing::PathExists(s.socket));
    if (serve_first) {
      ASSERT_EQ(Echo(s.socket, "before"), R"({"args":null,"name":"before"})");
    }
    ::kill(s.pid, SIGTERM);
    auto status = WaitStatus(s.pid, 30s);
    ASSERT_TRUE(status.has_value()) << "the plug-in did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(testing::PathExists(s.socket)) << "socket file left behind";
    // Nothing more on standard output, and its end only at the exit.
    EXPECT_EQ(ReadLine(s.stdout_fd), "");
    ::close(s.stdout_fd);
  }
}

TEST_F(ExitPathsTest, PluginEndsWhenAForeignHostIsKilled) {
  // Orphans come to this process, so the plug-in's exit status can be seen.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The host: a shell that starts the plug-in, tells its pid on descriptor 3, and waits.
  int out = -1, pid_fd = -1;
  const pid_t shell =
      Spawn({"/bin/sh", "-c", "\"$0\" 3>&- & echo $! >&3; exec 3>&-; wait", QOVA_USER_EXE}, &out,
            &pid_fd);
  ASSERT_GT(shell, 0);
  const pid_t plugin = static_cast<pid_t>(std::atol(ReadLine(pid_fd).c_str()));
  ::close(pid_fd);
  ASSERT_GT(plugin, 0);
  auto line = host::ParseHandshakeLine(ReadLine(out), {1}, false);
  ASSERT_TRUE(line.ok()) << line.error().message();
  ASSERT_EQ(Echo(line->address, "alive"), R"({"args":null,"name":"alive"})");

  ::kill(shell, SIGKILL);
  ASSERT_TRUE(WaitStatus(shell, 30s).has_value());
  auto status = WaitStatus(plugin, 30s);
  if (!status) ::kill(plugin, SIGKILL), WaitStatus(plugin, 10s);
  ASSERT_TRUE(status.has_value()) << "the plug-in outlived its host";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(testing::PathExists(line->address)) << "socket file left behind";
  ::close(out);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ExitPathsTest, PluginOutlivesTheHostThreadThatStartedIt) {
  // The parent-death signal follows the thread that forked; the host process lives on.
  Started s;
  std::thread([&] { s.pid = Spawn({QOVA_USER_EXE}, &s.stdout_fd); }).join();
  ASSERT_GT(s.pid, 0);
  auto line = host::ParseHandshakeLine(ReadLine(s.stdout_fd), {1}, false);
  ASSERT_TRUE(line.ok()) << line.error().message();
  std::this_thread::sleep_for(300ms);  // time for a wrongly taken signal to end it
  EXPECT_EQ(Echo(line->address, "still"), R"({"args":null,"name":"still"})");
  EXPECT_FALSE(WaitStatus(s.pid, 1ms).has_value());
  ::kill(s.pid, SIGTERM);
  auto status = WaitStatus(s.pid, 30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ::close(s.stdout_fd);
}

TEST_F(ExitPathsTest, PluginFreesWhatItAllocated) {
  const char* valgrind = "/usr/bin/valgrind";
  if (testing::kAddressSanitized || ::access(valgrind, X_OK) != 0) {
    GTEST_SKIP() << "needs valgrind and a build without AddressSanitizer";
  }
  testing::StderrLines lines;
  host::LaunchOptions o;
  o.path = valgrind;
  // The plug-in may take malloc from mimalloc instead of the C library: valgrind replaces it
  // there too. mimalloc's operator delete[] is the same function as its delete, so valgrind
  // would call every delete[] mismatched.
  o.args = {"-q",
            "--soname-synonyms=somalloc=*mimalloc*",
            "--show-mismatched-frees=no",
            "--leak-check=full",
            "--errors-for-leak-kinds=definite",
            "--show-leak-kinds=definite",
            "--error-exitcode=99",
            QOVA_USER_EXE};
  o.handshake = modelcall::Handshake;
  o.env = {"TMPDIR=" + tmp_.path()};
  o.start_timeout = 120s;
  o.stop_timeout = 120s;
  o.on_stderr_line = lines.Hook();
  auto started = host::PluginProcess::Start(std::move(o));
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto model = started.value()->Dispense();
  ASSERT_TRUE(model.ok());
  auto r = model.value()->Exec("x", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto exit = started.value()->Shutdown();
  ASSERT_TRUE(exit.ok());
  std::string report;
  for (const std::string& l : lines.Lines()) {
    if (l.rfind("==", 0) == 0) report += l + "\n";
  }
  EXPECT_FALSE(exit->signaled);
  EXPECT_EQ(exit->code, 0) << report;
}

}  // namespace
}  // namespace qova
