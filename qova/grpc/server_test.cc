/*
 * Checks Server over Unix socket paths: a failed start leaves nothing to stop or wait for, and a
 * stopped server releases Wait and fails later calls.
 */
#include "qova/grpc/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qova/testing/model_server.h"

namespace qova::grpc {
namespace {

TEST(ServerTest, StartFailsOnAPathThatCannotBeListenedOn) {
  Server server;
  // No call reaches this service, so a null serving object is enough.
  server.AddService("proto.Model", NewModelService(nullptr));
  Status started = server.Start("/nonexistent-dir-for-qova/plugin.sock");
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().message().find("unix:/nonexistent-dir-for-qova/plugin.sock"),
            std::string::npos)
      << started.error().message();
  EXPECT_EQ(server.grpc_server(), nullptr);
  server.Stop();  // nothing to stop
  server.Wait();  // nothing to wait for
}

TEST(ServerTest, StopEndsWaitAndIsIdempotent) {
  // The typed null picks the ModelServer constructor; a bare nullptr would fit both shared_ptr
  // overloads.
  testing::ModelServerFixture fixture{std::shared_ptr<ModelServer>()};
  EXPECT_TRUE(std::filesystem::exists(fixture.socket_path()));
  EXPECT_EQ(fixture.server().service_names(), std::vector<std::string>{"proto.Model"});
  // A serving object that is missing makes the call fail, not the server.
  EXPECT_EQ(fixture.RawCall("").error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  fixture.server().Stop();
  fixture.server().Stop();
  fixture.server().GracefulStop();
  // Returns because the server was shut down above; without that the test would hang here.
  fixture.server().Wait();
  EXPECT_FALSE(fixture.RawCall("").ok());
}

}  // namespace
}  // namespace qova::grpc
