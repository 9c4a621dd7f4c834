// What a plug-in prints reaches the host through "plugin.GRPCStdio", end to end with the probe
// plug-in: output written just before Shutdown still arrives on an open stream, and so do direct
// writes to descriptor 1 and the output of a process the model started.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qova/host/launcher.h"
#include "qova/modelcall/grpc.h"
#include "qova/testing/collected_output.h"
#include "qova/testing/plugin_fixture.h"
#include "qova/testing/stderr_lines.h"
#include "qova/testing/temp_dir.h"
#include "tests/probe/probe_filler.h"

namespace qova {
namespace {

using namespace std::chrono_literals;

using Collected = testing::CollectedOutput;
using probe::Filler;

class CapturedOutputTest : public ::testing::Test {
 protected:
  std::unique_ptr<host::PluginProcess> Start(Collected* out) {
    host::LaunchOptions o = testing::PluginOptions(QOVA_PROBE_EXE, tmp_.path(), stderr_);
    o.on_stdout = out->Hook();
    return testing::StartPlugin(std::move(o));
  }
  static std::string Call(host::PluginProcess& p, const std::string& name, any::List args) {
    auto model = p.Dispense();
    if (!model.ok()) return "dispense: " + model.error().message();
    auto r = model.value()->Exec(name, std::move(args));
    if (!r.ok()) return "error: " + r.error().message();
    return *r.value()->Bytes;
  }
  void TearDown() override {
    EXPECT_EQ(stderr_.Reports(), std::vector<std::string>{});
    EXPECT_EQ(tmp_.Entries(), std::vector<std::string>{}) << "left behind in TMPDIR";
  }

  testing::TempDir tmp_{"qova-output"};
  testing::StderrLines stderr_;
};

// "A call that prints, then Shutdown": the output is in the pipe when Shutdown arrives, and
// reaches the host's open stream before the stop ends it. Repeated, because the loss was a race.
TEST_F(CapturedOutputTest, OutputOfTheLastCallBeforeShutdownArrives) {
  const std::string want = Filler(10, 'o') + Filler(30000, 'o');
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Collected out;
    auto p = Start(&out);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(Call(*p, "stdout", modelcall::MakeArgs({10})), "ok");
    ASSERT_TRUE(out.WaitFor(10, 30s)) << "the host's stream never opened";
    ASSERT_EQ(Call(*p, "stdout", modelcall::MakeArgs({30000})), "ok");
    auto exit = p->Shutdown();
    ASSERT_TRUE(exit.ok()) << exit.error().message();
    EXPECT_EQ(exit->code, 0) << exit->Describe();
    const std::string got = out.Text();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the bytes differ";
  }
}

// Descriptor 1 after the handshake line: the model's own write(1, ...) and a child process's
// output arrive as standard-output data instead of vanishing into the host's pipe.
TEST_F(CapturedOutputTest, DescriptorOneAndChildProcessesAreCaptured) {
  Collected out;
  auto p = Start(&out);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(Call(*p, "fd1", modelcall::MakeArgs({250})), "ok");
  const std::string direct = Filler(250, 'd');
  ASSERT_TRUE(out.WaitFor(direct.size(), 30s)) << out.Text();
  EXPECT_EQ(out.Text(), direct);

  const std::string pid_text = Call(*p, "spawn", modelcall::MakeArgs({"from a child\n"}));
  const pid_t child = static_cast<pid_t>(std::atol(pid_text.c_str()));
  ASSERT_GT(child, 0) << pid_text;
  const bool arrived = out.WaitFor(direct.size() + 13, 30s);
  ::kill(child, SIGKILL);  // the grandchild would sleep for an hour
  ASSERT_TRUE(arrived) << out.Text();
  EXPECT_EQ(out.Text(), direct + "from a child\n");
  auto exit = p->Shutdown();
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit->code, 0) << exit->Describe();
}

}  // namespace
}  // namespace qova
