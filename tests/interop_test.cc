// Runs the Python host of interop/host_interop.py (Debian's python3-grpcio) against `user`.
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "qova/modelcall/grpc.h"
#include "qova/testing/run_process.h"

namespace qova {
namespace {

TEST(InteropTest, PythonHostDrivesThePlugin) {
  const char* python = "/usr/bin/python3";
  // Imports both modules in the same interpreter that runs the script, so a missing one shows up
  // as a nonzero status here.
  testing::ProcessResult probe =
      testing::RunProcess(python, {}, {"-c", "import grpc, google.protobuf"});
  // GTEST_SKIP returns from the test, so the script below never starts after a failed probe.
  if (probe.status != 0) GTEST_SKIP() << "python3-grpcio is not installed: " << probe.stderr_text;

  // Python takes the first argument as the script and passes the rest on in this order as
  // sys.argv[1] to sys.argv[5].
  testing::ProcessResult r = testing::RunProcess(
      python, {"PATH=/usr/bin:/bin", "HOME=/tmp"},
      {QOVA_INTEROP_SCRIPT, QOVA_USER_EXE, QOVA_MODEL_PROTO_DIR, QOVA_FRAMEWORK_PROTO_DIR,
       "/usr/share/grpc-proto", modelcall::Handshake.MagicCookieValue});
  EXPECT_EQ(r.status, 0) << r.stdout_text << r.stderr_text;
}

}  // namespace
}  // namespace qova
