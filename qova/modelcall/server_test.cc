#include "qova/modelcall/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "qova/testing/model_server.h"
#include "qova/testing/temp_dir.h"

namespace qova::modelcall {
namespace {

TEST(ServerTest, StartFailsOnAPathThatCannotBeListenedOn) {
  Server server;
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
  testing::ModelServerFixture fixture{std::shared_ptr<ModelServer>()};
  EXPECT_TRUE(std::filesystem::exists(fixture.socket_path()));
  EXPECT_EQ(fixture.server().service_names(), std::vector<std::string>{"proto.Model"});
  // A serving object that is missing makes the call fail, not the server.
  EXPECT_EQ(fixture.RawCall("").error_code(), grpc::StatusCode::UNIMPLEMENTED);
  fixture.server().Stop();
  fixture.server().Stop();
  fixture.server().GracefulStop();
  fixture.server().Wait();
  EXPECT_FALSE(fixture.RawCall("").ok());
}

// A handler's thread may stop the server as soon as gRPC serves, before Start has returned (a
// client that finds the socket early, then calls Shutdown). That stop must not be lost, and
// must not read the server while Start is still setting it.
TEST(ServerTest, StopWhileStartIsRunningStopsTheServer) {
  testing::TempDir dir("qova-server");
  const std::string path = dir.path() + "/plugin.sock";
  Server server;
  server.AddService("proto.Model", NewModelService(nullptr));
  std::thread stopper([&] {
    // The socket file appears while gRPC starts, before Start returns.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    server.Stop();
  });
  Status started = server.Start(path);
  stopper.join();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto waited = std::async(std::launch::async, [&] { server.Wait(); });
  const bool stopped = waited.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(stopped) << "the Stop that came during Start was lost";
  if (!stopped) server.Stop();  // lets Wait return
}

}  // namespace
}  // namespace qova::modelcall
