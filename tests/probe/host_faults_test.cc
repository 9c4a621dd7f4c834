// The host side against a plug-in that misbehaves on request (the probe, see probe_plugin.cc),
// through qova/host as a C++ host uses it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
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

}  // namespace
}  // namespace qova
