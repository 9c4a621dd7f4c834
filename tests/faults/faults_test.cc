// Fault tests: the real `user` executable under hosts that misbehave. Whatever the host does
// (drops its connection, stops the plug-in under load, restarts it many times, sends interrupt
// storms, stops reading its standard error), the plug-in keeps serving and leaves cleanly.
#include <grpcpp/generic/generic_stub.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "qova/any/variant.h"
#include "qova/host/launcher.h"
#include "qova/modelcall/grpc.h"
#include "qova/testing/files.h"
#include "qova/testing/plugin_fixture.h"
#include "qova/testing/spawn.h"
#include "qova/testing/stderr_lines.h"
#include "qova/testing/temp_dir.h"

namespace qova {
namespace {

using namespace std::chrono_literals;

using testing::TempDir;

grpc::ByteBuffer Buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// One call on the generic stub, of any method and kind, kept open until the server ends it:
// it writes `request` (when given) and closes its side, then reads replies until the end.
// Without a request the call stays open with nothing sent, as a call whose message is still on
// its way.
class OpenCall : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  OpenCall(grpc::GenericStub& stub, const std::string& method, std::optional<std::string> request) {
    stub.PrepareBidiStreamingCall(&context_, method, grpc::StubOptions(), this);
    if (request) {
      request_ = Buffer(*request);
      StartWriteLast(&request_, grpc::WriteOptions());
    }
    StartRead(&reply_);
    StartCall();
  }
  ~OpenCall() override {
    if (!Wait(10s)) {
      context_.TryCancel();
      Wait(10s);
    }
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++replies_;
      cv_.notify_all();
    }
    StartRead(&reply_);
  }
  void OnDone(const grpc::Status& status) override {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    cv_.notify_all();
  }

  // Waits for the call's end; nullopt on time-out.
  std::optional<grpc::Status> Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return status_.has_value(); });
    return status_;
  }
  bool WaitReplies(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return replies_ >= n; });
  }

 private:
  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  std::mutex mu_;
  std::condition_variable cv_;
  int replies_ = 0;
  std::optional<grpc::Status> status_;
};

using modelcall::MakeArgs;
using testing::CallText;
using testing::PathExists;

class FaultsTest : public ::testing::Test {
 protected:
  host::LaunchOptions Options() {
    return testing::PluginOptions(QOVA_USER_EXE, tmp_.path(), stderr_);
  }
  std::unique_ptr<host::PluginProcess> Start(host::LaunchOptions o) {
    return testing::StartPlugin(std::move(o));
  }
  std::unique_ptr<host::PluginProcess> Start() { return Start(Options()); }

  // Stops the plug-in through the controller on a connection of its own and waits for the
  // exit, without the host's own clean-up (which would remove a socket file left behind).
  static std::optional<host::ExitInfo> ShutDown(host::PluginProcess& p) {
    grpc::GenericStub stub(p.NewChannel());
    OpenCall shutdown(stub, "/plugin.GRPCController/Shutdown", std::string());
    return p.WaitExit(30s);
  }

  void TearDown() override {
    EXPECT_EQ(stderr_.Reports(), std::vector<std::string>{});
    EXPECT_EQ(tmp_.Entries(), std::vector<std::string>{}) << "left behind in TMPDIR";
  }

  TempDir tmp_{"qova-faults"};
  testing::StderrLines stderr_;
};

TEST_F(FaultsTest, HostThatDiesMidCallLeavesThePluginServing) {
  auto p = Start();
  ASSERT_NE(p, nullptr);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int before = stderr_.Count("message from user.Exec");
    // A second process holds 8 calls with 1 MiB payloads in flight and is killed among them:
    // its connection drops with requests half sent and replies half received.
    const std::string address = p->handshake().address;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t host_pid = testing::Spawn({QOVA_DROPPING_HOST, address, "8"},
                                          testing::OwnEnvironment(), {{1, out[1]}});
    ASSERT_GT(host_pid, 0);
    ::close(out[1]);
    char line[16] = {};
    ASSERT_GT(::read(out[0], line, sizeof line - 1), 0) << "the dropping host never got a reply";
    ::close(out[0]);
    ASSERT_TRUE(stderr_.WaitFor("message from user.Exec", before + 16, 30s)) << "calls did not run";
    ::kill(host_pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(host_pid, &status, 0), host_pid);

    // New connections are served at once and exactly.
    auto model = modelcall::PluginMap().at("model")->AsGRPC()->NewClient(nullptr, p->NewChannel());
    ASSERT_TRUE(model.ok());
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(CallText(*model.value(), "after", MakeArgs({static_cast<double>(i)})),
                "{\"args\":[" + std::to_string(i) + "],\"name\":\"after\"} map");
    }
  }
  EXPECT_FALSE(p->exit_info().has_value());
  auto exit = ShutDown(*p);
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->signaled) << exit->Describe();
  EXPECT_EQ(exit->code, 0);
}

TEST_F(FaultsTest, HostThatCancelsItsCallsLeavesThePluginServing) {
  auto p = Start();
  ASSERT_NE(p, nullptr);
  grpc::GenericStub stub(p->NewChannel());
  {
    // Calls cancelled by the host at every stage: before the message, with it, and after.
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::thread> callers;
    auto client = modelcall::NewModelClient(p->NewChannel());
    std::atomic<int> cancelled{0};
    for (int i = 0; i < 32; ++i) {
      contexts.push_back(std::make_unique<grpc::ClientContext>());
    }
    for (int i = 0; i < 32; ++i) {
      callers.emplace_back([&, i] {
        ::proto::Request request;
        request.set_name("cancel");
        request.set_payload("[\"" + std::string(256 * 1024, 'c') + "\"]");
        ::proto::Response response;
        grpc::Status s = client->Exec(contexts[i].get(), request, &response);
        if (s.error_code() == grpc::StatusCode::CANCELLED) ++cancelled;
      });
    }
    for (int i = 0; i < 32; ++i) contexts[i]->TryCancel();
    for (auto& c : callers) c.join();
  }
  auto model = p->Dispense();
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(CallText(*model.value(), "still", nullptr), R"({"args":null,"name":"still"} map)");
  auto exit = ShutDown(*p);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0) << exit->Describe();
}

TEST_F(FaultsTest, ShutdownEndsEveryCallAndStreamAtTheHost) {
  auto p = Start();
  ASSERT_NE(p, nullptr);
  const std::string socket = p->handshake().address;
  ASSERT_TRUE(PathExists(socket));
  grpc::GenericStub stub(p->NewChannel());

  // 16 calls in flight: 8 whose message has not been sent, 8 callers that call in a loop with
  // large payloads until the plug-in is gone.
  std::vector<std::unique_ptr<OpenCall>> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(std::make_unique<OpenCall>(stub, "/proto.Model/Exec", std::nullopt));
  }
  auto model = p->Dispense();
  ASSERT_TRUE(model.ok());
  std::atomic<int> ok_calls{0};
  std::vector<std::string> last_errors(8);
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      const std::string text(512 * 1024, 'a' + t);
      for (;;) {
        auto r = model.value()->Exec("busy", MakeArgs({text}));
        if (!r.ok()) {
          last_errors[t] = r.error().message();
          return;
        }
        ++ok_calls;
      }
    });
  }
  // The streams: standard streams, broker and health watch, each open before Shutdown.
  auto stdio = std::make_unique<OpenCall>(stub, "/plugin.GRPCStdio/StreamStdio", std::string());
  auto broker = std::make_unique<OpenCall>(stub, "/plugin.GRPCBroker/StartStream", std::nullopt);
  auto watch = std::make_unique<OpenCall>(stub, "/grpc.health.v1.Health/Watch", std::string());
  ASSERT_TRUE(watch->WaitReplies(1, 30s)) << "the health watch sent no status";
  ASSERT_TRUE(stderr_.WaitFor("message from user.Exec", 16, 30s))
      << "the callers did not get going";

  auto exit = ShutDown(*p);
  ASSERT_TRUE(exit.has_value()) << "the plug-in did not exit";
  EXPECT_FALSE(exit->signaled) << exit->Describe();
  EXPECT_EQ(exit->code, 0);
  EXPECT_FALSE(PathExists(socket)) << "socket file left behind";

  for (auto& c : callers) c.join();  // every caller has seen its call fail
  for (int t = 0; t < 8; ++t) EXPECT_FALSE(last_errors[t].empty()) << t;
  for (std::size_t i = 0; i < open.size(); ++i) {
    auto status = open[i]->Wait(30s);
    ASSERT_TRUE(status.has_value()) << "open call " << i << " never ended";
    EXPECT_FALSE(status->ok()) << "open call " << i;
  }
  for (auto* stream : {stdio.get(), broker.get(), watch.get()}) {
    auto status = stream->Wait(30s);
    ASSERT_TRUE(status.has_value()) << "a stream never ended";
    EXPECT_FALSE(status->ok());
  }
}

TEST_F(FaultsTest, TwoHundredStartCallShutdownCycles) {
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    auto p = Start();
    ASSERT_NE(p, nullptr);
    const std::string socket = p->handshake().address;
    auto model = p->Dispense();
    ASSERT_TRUE(model.ok());
    ASSERT_EQ(CallText(*model.value(), "cycle", MakeArgs({static_cast<double>(i)})),
              "{\"args\":[" + std::to_string(i) + "],\"name\":\"cycle\"} map");
    auto exit = ShutDown(*p);
    ASSERT_TRUE(exit.has_value());
    ASSERT_FALSE(exit->signaled) << exit->Describe();
    ASSERT_EQ(exit->code, 0);
    ASSERT_FALSE(PathExists(socket)) << "socket file left behind";
    ASSERT_EQ(tmp_.Entries(), std::vector<std::string>{});
  }
}

TEST_F(FaultsTest, InterruptStormsDoNotStopServing) {
  auto p = Start();
  ASSERT_NE(p, nullptr);
  auto model = p->Dispense();
  ASSERT_TRUE(model.ok());
  std::atomic<bool> storming{true};
  std::thread storm([&] {
    while (storming) {
      for (int i = 0; i < 50; ++i) p->Signal(SIGINT);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string want =
            "{\"args\":[" + std::to_string(i) + "],\"name\":\"t" + std::to_string(t) + "\"} map";
        if (CallText(*model.value(), "t" + std::to_string(t), MakeArgs({static_cast<double>(i)})) != want) {
          ++failures;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  storming = false;
  storm.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(stderr_.Count("plugin received interrupt signal, ignoring"), 0);
  EXPECT_FALSE(p->exit_info().has_value());
  auto exit = ShutDown(*p);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0) << exit->Describe();
}

// The host hangs up on the plug-in's standard error right after the handshake line. Everything
// the plug-in writes there from then on (model records, interrupt records) hits a pipe without
// reader; it must go on serving and still leave with status 0 at Shutdown.
TEST_F(FaultsTest, ClosedStandardErrorDoesNotStopServing) {
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  std::vector<std::string> sanitizer_settings;  // kept; the plug-in's own variables come first
  for (const std::string& e : testing::OwnEnvironment()) {
    if (e.find("SAN_OPTIONS=") != std::string::npos) sanitizer_settings.push_back(e);
  }
  const pid_t pid =
      testing::Spawn({QOVA_USER_EXE},
                     testing::HandStartedPluginEnvironment(tmp_.path(), sanitizer_settings),
                     {{1, out[1]}, {2, err[1]}});
  ASSERT_GT(pid, 0);
  ::close(out[1]);
  ::close(err[1]);
  const std::string line = testing::ReadLine(out[0]);
  ::close(err[0]);  // the host hangs up on standard error
  auto fields = host::ParseHandshakeLine(line, {1}, false);
  ASSERT_TRUE(fields.ok()) << line;

  auto channel = grpc::CreateChannel("unix:" + fields->address, grpc::InsecureChannelCredentials());
  auto model = modelcall::PluginMap().at("model")->AsGRPC()->NewClient(nullptr, channel);
  ASSERT_TRUE(model.ok());
  for (int i = 0; i < 200; ++i) {
    if (i % 20 == 0) ::kill(pid, SIGINT);
    ASSERT_EQ(CallText(*model.value(), "deaf", MakeArgs({static_cast<double>(i)})),
              "{\"args\":[" + std::to_string(i) + "],\"name\":\"deaf\"} map");
  }
  {
    grpc::GenericStub stub(channel);
    OpenCall shutdown(stub, "/plugin.GRPCController/Shutdown", std::string());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_FALSE(PathExists(fields->address)) << "socket file left behind";
  ::close(out[0]);
}

}  // namespace
}  // namespace qova
