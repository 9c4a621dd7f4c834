// The host side against a plug-in that misbehaves on request (the probe, see probe_plugin.cc),
// through qova/host as a C++ host uses it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "qova/any/variant.h"
#include "qova/grpc/grpc.h"
#include "qova/host/launcher.h"
#include "tests/stderr_lines.h"
#include "tests/temp_dir.h"

namespace qova {
namespace {

using namespace std::chrono_literals;

any::List Args(std::initializer_list<any::Variant> items) {
  return std::make_shared<any::ListStorage>(items);
}

// "bytes type" of a reply, or "error: message".
std::string Call(grpc::Model& model, const std::string& name, any::List args = nullptr) {
  auto r = model.Exec(name, std::move(args));
  if (!r.ok()) return "error: " + r.error().message();
  return *r.value()->Bytes + " " + r.value()->Type;
}

class HostFaultsTest : public ::testing::Test {
 protected:
  host::LaunchOptions Options() {
    host::LaunchOptions o;
    o.path = QOVA_PROBE_EXE;
    o.handshake = grpc::Handshake;
    o.env = {"TMPDIR=" + tmp_.path()};
    o.on_stderr_line = stderr_.Hook();
    return o;
  }
  std::unique_ptr<host::PluginProcess> Start(host::LaunchOptions o) {
    auto started = host::PluginProcess::Start(std::move(o));
    EXPECT_TRUE(started.ok()) << started.error().message();
    return started.ok() ? std::move(started.value()) : nullptr;
  }
  static std::shared_ptr<grpc::Model> Model(host::PluginProcess& p) {
    auto model = p.Dispense();
    EXPECT_TRUE(model.ok()) << model.error().message();
    return model.ok() ? model.value() : nullptr;
  }

  void TearDown() override {
    EXPECT_EQ(stderr_.Reports(), std::vector<std::string>{});
    EXPECT_EQ(tmp_.Entries(), std::vector<std::string>{}) << "left behind in TMPDIR";
  }

  tests::TempDir tmp_{"qova-host-faults"};
  tests::StderrLines stderr_;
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
      {"echo", Args({1, "x"}), R"({"args":[1,"x"],"name":"echo"} map)"},
      {"reply", Args({3}), "rrr string"},
      {"sleep", Args({10}), "ok string"},
      {"busy", Args({1000}), "ok string"},
      {"nope", nullptr, "error: unknown probe call \"nope\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(*model, c.name, c.args), c.want) << c.name;
  EXPECT_EQ(Call(*model, "exit", Args({3})), "error: plugin exited: exit status 3");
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
  EXPECT_EQ(Call(*model, "echo"), R"({"args":null,"name":"echo"} map)");
  ASSERT_TRUE(p->Shutdown().ok());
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
  EXPECT_EQ(Call(*model, "wait_cancel", Args({60000})),
            "error: deadline exceeded: no reply within the call's time-out of 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_TRUE(stderr_.WaitFor("probe call cancelled", 1, 30s)) << "the model never saw it";

  // The call's own option, and its code.
  auto* client = dynamic_cast<grpc::ModelWithOptions*>(model.get());
  ASSERT_NE(client, nullptr);
  grpc::CallOptions options;
  options.timeout = 200ms;
  auto r = client->Exec("wait_cancel", Args({60000}), options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "deadline exceeded: no reply within the call's time-out of 200 ms");
  EXPECT_TRUE(stderr_.WaitFor("probe call cancelled", 2, 30s));

  // A call's own longer time-out wins over the default, and a quick call is unaffected.
  options.timeout = 60s;
  r = grpc::ExecWithOptions(*model, "sleep", Args({600}), options);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Call(*model, "echo"), R"({"args":null,"name":"echo"} map)");
  ASSERT_TRUE(p->Shutdown().ok());
}

// A call that the host's own Shutdown ends says so.
TEST_F(HostFaultsTest, CallEndedByTheHostsShutdownSaysSo) {
  auto p = Start(Options());
  ASSERT_NE(p, nullptr);
  auto model = Model(*p);
  ASSERT_NE(model, nullptr);
  std::string during;
  std::thread caller([&] { during = Call(*model, "hang"); });
  ASSERT_TRUE(stderr_.WaitFor("", 0, 1s));
  std::this_thread::sleep_for(300ms);  // the call is on its way (either outcome is checked)
  ASSERT_TRUE(p->Shutdown().ok());
  caller.join();
  EXPECT_NE(during.find("shut down by the host"), std::string::npos) << during;
  EXPECT_EQ(Call(*model, "echo"), "error: plugin was shut down by the host (exit status 0)");
}

}  // namespace
}  // namespace qova
