#include "qova/modelcall/library_logging.h"

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "model.pb.h"
#include "qova/testing/recording_output.h"
#include "qova/testing/stderr_capture.h"

namespace qova::modelcall {
namespace {

// Makes each library complain once: protobuf about a text field that is not UTF-8, gRPC
// through its own log call.
void ProvokeBothLibraries() {
  ::proto::Request request;
  request.set_name("\xff");
  (void)request.SerializeAsString();
  gpr_log(GPR_ERROR, "provoked %d", 7);
}

TEST(LibraryLoggingTest, RoutesIntoALoggerOrDrops) {
  grpc_init();  // gRPC logs nothing before it is initialised; left initialised on purpose
  auto output = std::make_shared<testing::RecordingOutput>();
  testing::StderrCapture stderr_capture;
  RouteLibraryLogging(std::make_shared<logging::Logger>(logging::Level::Trace, output));
  ProvokeBothLibraries();
  RouteLibraryLogging(nullptr);
  ProvokeBothLibraries();
  SilenceLibraryLogging();
  ProvokeBothLibraries();
  EXPECT_EQ(stderr_capture.Text(), "");

  ASSERT_EQ(output->Records().size(), 2u);
  EXPECT_NE(output->Records()[0].find(R"("library":"protobuf")"), std::string::npos)
      << output->Records()[0];
  EXPECT_NE(output->Records()[0].find("UTF-8"), std::string::npos) << output->Records()[0];
  EXPECT_NE(output->Records()[1].find(R"("library":"grpc")"), std::string::npos) << output->Records()[1];
  EXPECT_NE(output->Records()[1].find(R"("@message":"provoked 7")"), std::string::npos)
      << output->Records()[1];
  EXPECT_NE(output->Records()[1].find(R"("@level":"error")"), std::string::npos) << output->Records()[1];
}

}  // namespace
}  // namespace qova::modelcall
