#include "qova/pluginserve/internal/broker.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "grpc/health/v1/health.grpc.pb.h"
#include "qova/modelcall/server.h"
#include "qova/pluginserve/internal/health.h"
#include "qova/pluginserve/internal/listener.h"
#include "qova/testing/files.h"

namespace qova::pluginserve {
namespace {

using ::plugin::ConnInfo;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using Stream = grpc::ClientReaderWriter<ConnInfo, ConnInfo>;

ConnInfo Info(std::uint32_t id, std::string network, std::string address) {
  ConnInfo info;
  info.set_service_id(id);
  info.set_network(std::move(network));
  info.set_address(std::move(address));
  return info;
}

// A server with the health service on a fresh socket path: something to connect to.
struct HealthServer {
  HealthServer() {
    listener = OpenSocketListener().value();
    server.AddService("grpc.health.v1.Health", std::make_shared<HealthService>());
    started = server.Start(listener->Address()).ok();
  }
  ~HealthServer() {
    server.Stop();
    (void)listener->Close();
  }
  modelcall::Server server;
  std::shared_ptr<modelcall::Listener> listener;
  bool started = false;
};

grpc::health::v1::HealthCheckResponse::ServingStatus CheckPlugin(
    const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::health::v1::HealthCheckRequest request;
  request.set_service("plugin");
  grpc::health::v1::HealthCheckResponse response;
  grpc::Status status = stub->Check(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response.status();
}

// A broker whose stream service runs on a real socket, with short waits.
class BrokerTest : public ::testing::Test {
 protected:
  static constexpr Broker::Timing kTiming{std::chrono::milliseconds(1000),
                                          std::chrono::milliseconds(100)};

  virtual Broker::Timing timing() const { return kTiming; }
  virtual Broker::Limits limits() const { return {}; }

  void SetUp() override {
    endpoint_ = std::make_shared<StreamEndpoint>();
    broker_ = std::make_unique<Broker>(endpoint_, nullptr, timing(), limits());
    server_.AddService("plugin.GRPCBroker", std::make_shared<BrokerService>(endpoint_));
    listener_ = OpenSocketListener().value();
    ASSERT_TRUE(server_.Start(listener_->Address()).ok());
    stub_ = ::plugin::GRPCBroker::NewStub(
        grpc::CreateChannel("unix:" + listener_->Address(), grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    for (auto& [context, stream] : streams_) {
      context->TryCancel();
      (void)stream->Finish();
    }
    server_.Stop();
    broker_.reset();
    (void)listener_->Close();
  }

  // Opens a host-side broker stream; it is cancelled at the end of the test.
  Stream* Open() {
    auto context = std::make_unique<grpc::ClientContext>();
    auto stream = stub_->StartStream(context.get());
    Stream* raw = stream.get();
    streams_.emplace_back(std::move(context), std::move(stream));
    return raw;
  }

  // Finishes a stream that the test ended itself.
  grpc::Status Finish(Stream* stream) {
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
      if (it->second.get() == stream) {
        grpc::Status status = stream->Finish();
        streams_.erase(it);
        return status;
      }
    }
    return grpc::Status(grpc::StatusCode::INTERNAL, "unknown stream");
  }

  // Writes the messages, then waits until the broker has taken all of them: a final
  // announcement under a sentinel id is taken only after those before it.
  void Announce(Stream* stream, const std::vector<ConnInfo>& messages) {
    for (const ConnInfo& m : messages) ASSERT_TRUE(stream->Write(m));
    ASSERT_TRUE(stream->Write(Info(kSentinel, "unix", "/sentinel")));
    ASSERT_TRUE(broker_->Connect(kSentinel).ok());
  }

  static constexpr std::uint32_t kSentinel = 4000000000u;

  std::shared_ptr<StreamEndpoint> endpoint_;
  std::unique_ptr<Broker> broker_;
  modelcall::Server server_;
  std::shared_ptr<modelcall::Listener> listener_;
  std::unique_ptr<::plugin::GRPCBroker::Stub> stub_;
  std::vector<std::pair<std::unique_ptr<grpc::ClientContext>, std::unique_ptr<Stream>>> streams_;
};

TEST_F(BrokerTest, AllocateIdCountsFromOne) {
  EXPECT_EQ(broker_->AllocateId(), 1u);
  EXPECT_EQ(broker_->AllocateId(), 2u);
}

TEST_F(BrokerTest, ConnectReachesTheAnnouncedSocket) {
  HealthServer target;
  ASSERT_TRUE(target.started);
  Stream* stream = Open();
  ASSERT_TRUE(stream->Write(Info(5, "unix", target.listener->Address())));
  auto channel = broker_->Connect(5);
  ASSERT_TRUE(channel.ok()) << channel.error().message();
  EXPECT_EQ(CheckPlugin(channel.value()), grpc::health::v1::HealthCheckResponse::SERVING);
}

TEST_F(BrokerTest, ConnectWithoutAnnouncementTimesOut) {
  auto channel = broker_->Connect(5);
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().message(), "timeout waiting for connection info");
}

TEST_F(BrokerTest, UntakenAnnouncementExpires) {
  Stream* stream = Open();
  Announce(stream, {Info(5, "unix", "/somewhere")});
  // Well past the expiry time: the entry is gone and Connect waits in vain.
  std::this_thread::sleep_for(kTiming.expiry * 5);
  auto channel = broker_->Connect(5);
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().message(), "timeout waiting for connection info");
}

TEST_F(BrokerTest, ConnectByNetwork) {
  struct Case {
    std::string network;
    std::string address;
    std::string error;  // prefix of the error; empty for success
  };
  const Case cases[] = {
      {"unix", "/tmp/does-not-need-to-exist", ""},
      {"tcp", "127.0.0.1:1", ""},
      {"tcp", "[::1]:1", ""},
      {"udp", "x", "Unknown address type: x"},
      {"", "y", "Unknown address type: y"},
      {"tcp", "no-port", "address no-port: missing port in address"},
      {"tcp", "host.invalid:80", "lookup host.invalid:80: "},
  };
  Stream* stream = Open();
  std::uint32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    ASSERT_TRUE(stream->Write(Info(++id, c.network, c.address)));
    auto channel = broker_->Connect(id);
    if (c.error.empty()) {
      EXPECT_TRUE(channel.ok()) << channel.error().message();
      EXPECT_NE(channel.value(), nullptr);
    } else {
      ASSERT_FALSE(channel.ok());
      EXPECT_THAT(channel.error().message(), StartsWith(c.error));
    }
  }
}

TEST_F(BrokerTest, SecondAnnouncementForAnIdIsDropped) {
  Stream* stream = Open();
  Announce(stream, {Info(5, "udp", "first"), Info(5, "unix", "/second"), Info(6, "unix", "/first"),
                    Info(6, "udp", "second")});
  auto five = broker_->Connect(5);
  ASSERT_FALSE(five.ok());
  EXPECT_EQ(five.error().message(), "Unknown address type: first");
  EXPECT_TRUE(broker_->Connect(6).ok());
}

TEST_F(BrokerTest, OpenListenerAnnouncesOnTheStream) {
  // The announcement waits for a stream to open.
  auto opened = std::async(std::launch::async, [&] { return broker_->OpenListener(7); });
  Stream* stream = Open();
  ConnInfo announced;
  ASSERT_TRUE(stream->Read(&announced));
  auto listener = opened.get();
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  EXPECT_EQ(announced.service_id(), 7u);
  EXPECT_EQ(announced.network(), "unix");
  EXPECT_EQ(announced.address(), listener.value()->Address());
  EXPECT_TRUE(testing::PathExists(announced.address()));
  EXPECT_TRUE(listener.value()->Close().ok());
  EXPECT_FALSE(testing::PathExists(announced.address()));
}

TEST_F(BrokerTest, HalfCloseEndsWithEOFAndClosesTheBrokerForGood) {
  Stream* first = Open();
  ASSERT_TRUE(first->WritesDone());
  grpc::Status status = Finish(first);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "EOF");

  auto listener = broker_->OpenListener(1);
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().message(), "broker closed");

  // A later stream relays nothing and ends with OK at the host's first message.
  Stream* later = Open();
  ASSERT_TRUE(later->Write(Info(8, "unix", "/later")));
  EXPECT_TRUE(Finish(later).ok());
  EXPECT_FALSE(broker_->Connect(8).ok());
}

TEST_F(BrokerTest, CloseFailsWaitingSendsAndEndsStreamsAtTheirNextMessage) {
  // No stream is open, so this announcement waits until the broker closes.
  auto waiting = std::async(std::launch::async, [&] { return broker_->OpenListener(1); });
  auto connecting = std::async(std::launch::async, [&] { return broker_->Connect(77); });
  EXPECT_TRUE(broker_->Close().ok());
  EXPECT_TRUE(broker_->Close().ok());
  auto waited = waiting.get();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().message(), "broker closed");
  auto after = broker_->OpenListener(2);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "broker closed");

  Stream* stream = Open();
  ASSERT_TRUE(stream->Write(Info(77, "unix", "/x")));
  EXPECT_TRUE(Finish(stream).ok());
  // The message was not relayed to the waiting Connect.
  auto connected = connecting.get();
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().message(), "timeout waiting for connection info");
}

TEST_F(BrokerTest, ServeOnListenerServesUntilTheBrokerCloses) {
  Stream* stream = Open();
  std::thread serving([&] {
    broker_->ServeOnListener(3, [](std::vector<modelcall::ServerOption> options) {
      auto server = std::make_unique<modelcall::Server>();
      for (auto& option : options) option(*server);
      server->AddService("grpc.health.v1.Health", std::make_shared<HealthService>());
      return server;
    });
  });
  ConnInfo announced;
  ASSERT_TRUE(stream->Read(&announced));
  EXPECT_EQ(announced.service_id(), 3u);
  EXPECT_EQ(announced.network(), "unix");
  auto channel =
      grpc::CreateChannel("unix:" + announced.address(), grpc::InsecureChannelCredentials());
  EXPECT_EQ(CheckPlugin(channel), grpc::health::v1::HealthCheckResponse::SERVING);

  EXPECT_TRUE(broker_->Close().ok());
  serving.join();
  EXPECT_FALSE(testing::PathExists(announced.address()));
}

// Runs `fn` with descriptor 2 redirected into a pipe and gives what was written there.
template <class Fn>
std::string CaptureDescriptor2(Fn fn) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const int saved = ::dup(2);
  ::dup2(fds[1], 2);
  fn();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, n);
  ::close(fds[0]);
  return out;
}

TEST_F(BrokerTest, ServeOnListenerReportsAListenerFailureOnDescriptor2) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old == nullptr ? "" : old;
  ::setenv("TMPDIR", "/nonexistent-qova-dir", 1);
  bool factory_called = false;
  std::string out = CaptureDescriptor2([&] {
    broker_->ServeOnListener(1, [&](std::vector<modelcall::ServerOption>) {
      factory_called = true;
      return std::make_unique<modelcall::Server>();
    });
  });
  if (old == nullptr) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved.c_str(), 1);
  }
  EXPECT_FALSE(factory_called);
  EXPECT_THAT(out, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                "\\[ERR\\] plugin: plugin acceptAndServe error: "
                                "open /nonexistent-qova-dir/plugin[0-9]+: .*\n"));
}

// The threads of this process.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

std::vector<ConnInfo> Distinct(std::uint32_t first, std::uint32_t count) {
  std::vector<ConnInfo> messages;
  for (std::uint32_t id = first; id < first + count; ++id) {
    messages.push_back(Info(id, "unix", "/flood/" + std::to_string(id)));
  }
  return messages;
}

// Announcements that nobody takes stay for a minute here, so they pile up.
class BrokerPileUpTest : public BrokerTest {
 protected:
  Broker::Timing timing() const override {
    return {std::chrono::milliseconds(1000), std::chrono::minutes(1)};
  }
};

TEST_F(BrokerPileUpTest, ThreadCountDoesNotGrowWithPendingEntries) {
  Stream* stream = Open();
  // A first few, so that whatever gRPC starts for a busy stream is running already.
  Announce(stream, Distinct(1, 50));
  const std::size_t pending_before = broker_->PendingCount();
  const std::size_t threads_before = ThreadCount();
  Announce(stream, Distinct(1000, 5000));
  EXPECT_GE(broker_->PendingCount(), pending_before + 5000);
  // One thread per pending entry would add thousands; a few may come and go inside gRPC.
  EXPECT_LE(ThreadCount(), threads_before + 4);
  // They are all still there to be taken.
  EXPECT_TRUE(broker_->Connect(1000).ok());
  EXPECT_TRUE(broker_->Connect(5999).ok());
}

// Each announcement expires at its own time, kept by one timer for all of them.
class BrokerExpiryTest : public BrokerTest {
 protected:
  static constexpr std::chrono::milliseconds kExpiry{3000};
  Broker::Timing timing() const override { return {std::chrono::milliseconds(1000), kExpiry}; }
};

TEST_F(BrokerExpiryTest, EachAnnouncementExpiresOnItsOwnTime) {
  Stream* stream = Open();
  // At 0: id 1, and id 5, which is taken at once.
  Announce(stream, {Info(1, "unix", "/one"), Info(5, "unix", "/five-first")});
  ASSERT_TRUE(broker_->Connect(5).ok());
  std::this_thread::sleep_for(kExpiry * 2 / 3);
  // At 2/3: id 2, and id 5 again, whose entry is a new one.
  Announce(stream, {Info(2, "unix", "/two"), Info(5, "udp", "five-second")});
  std::this_thread::sleep_for(kExpiry * 2 / 3);
  // At 4/3: the first two have expired (or were taken); the last two have not. The first id 5's
  // time coming due must not remove the second one.
  EXPECT_TRUE(broker_->Connect(2).ok());
  auto five = broker_->Connect(5);
  ASSERT_FALSE(five.ok());
  EXPECT_EQ(five.error().message(), "Unknown address type: five-second");
  auto one = broker_->Connect(1);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().message(), "timeout waiting for connection info");
}

// A table that holds three entries of at most 64 encoded bytes in all.
class BrokerLimitsTest : public BrokerPileUpTest {
 protected:
  Broker::Limits limits() const override { return {3, 64}; }

  // Like Announce, but the sentinel's Connect waits before the messages are written, so that
  // its entry takes one of the three places from the start.
  void AnnounceWithinLimits(Stream* stream, const std::vector<ConnInfo>& messages) {
    const std::size_t before = broker_->PendingCount();
    auto waiting = std::async(std::launch::async, [&] { return broker_->Connect(kSentinel); });
    while (broker_->PendingCount() == before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const ConnInfo& m : messages) ASSERT_TRUE(stream->Write(m));
    ASSERT_TRUE(stream->Write(Info(kSentinel, "unix", "/sentinel")));
    ASSERT_TRUE(waiting.get().ok());
  }
};

// Each Info(id, "unix", "/a") below is 12 encoded bytes; an address of n bytes gives 10 + n.
TEST_F(BrokerLimitsTest, AnnouncementsBeyondTheLimitsAreDropped) {
  Stream* stream = Open();
  // Beside the sentinel's entry, 1 and 2 fill the table; 3 and 4 are dropped.
  AnnounceWithinLimits(stream, {Info(1, "unix", "/a"), Info(2, "unix", "/a"), Info(3, "unix", "/a"),
                                Info(4, "unix", "/a")});
  EXPECT_EQ(broker_->PendingCount(), 2u);
  EXPECT_TRUE(broker_->Connect(1).ok());
  EXPECT_FALSE(broker_->Connect(3).ok());
  EXPECT_FALSE(broker_->Connect(4).ok());
  // Connects that gave up left no entries behind.
  EXPECT_EQ(broker_->PendingCount(), 1u);

  // Taking 1 made room again, but only for what fits in the bytes left: 2 holds 12 of the 64,
  // so a 55-byte announcement does not fit, and a 12-byte one does.
  AnnounceWithinLimits(stream, {Info(6, "unix", std::string(45, 'x')), Info(7, "unix", "/b")});
  EXPECT_FALSE(broker_->Connect(6).ok());
  EXPECT_TRUE(broker_->Connect(7).ok());
  EXPECT_TRUE(broker_->Connect(2).ok());
}

TEST_F(BrokerLimitsTest, AWaitingConnectGetsItsAnnouncementWhenTheTableIsFull) {
  Stream* stream = Open();
  AnnounceWithinLimits(stream, {Info(1, "unix", "/a"), Info(2, "unix", "/a")});
  ASSERT_EQ(broker_->PendingCount(), 2u);
  // Connect's own entry is the third: the table is full for the host.
  auto waiting = std::async(std::launch::async, [&] { return broker_->Connect(9); });
  while (broker_->PendingCount() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(stream->Write(Info(8, "unix", "/a")));
  ASSERT_TRUE(stream->Write(Info(9, "udp", "nine")));
  auto nine = waiting.get();
  ASSERT_FALSE(nine.ok());
  EXPECT_EQ(nine.error().message(), "Unknown address type: nine");
  EXPECT_FALSE(broker_->Connect(8).ok());
}

}  // namespace
}  // namespace qova::pluginserve
