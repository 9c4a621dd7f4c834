/*
 * Runs the broker against a real gRPC server on a Unix socket, with the test playing the host: it
 * opens client streams, writes ConnInfo announcements and reads those the broker sends. The
 * fixture gives one StreamEndpoint to both the Broker and the BrokerService, so a message written
 * by the test passes through the stream and the endpoint to the receive loop, which puts it in the
 * mailbox that Connect waits on. OpenListener and ServeOnListener send theirs the opposite way and
 * block until a stream takes them, so tests run them on a second thread when the main one has to
 * act meanwhile.
 */
#include "qova/pluginserve/broker.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "grpc/health/v1/health.grpc.pb.h"
#include "qova/grpc/server.h"
#include "qova/pluginserve/health.h"
#include "qova/pluginserve/listener.h"
#include "qova/testing/files.h"

namespace qova::pluginserve {
namespace {

using ::plugin::ConnInfo;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using Stream = ::grpc::ClientReaderWriter<ConnInfo, ConnInfo>;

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
    // Kept in a field because gtest's ASSERT macros return and so cannot be used in a constructor;
    // the test asserts it instead.
    started = server.Start(listener->Address()).ok();
  }
  ~HealthServer() {
    // Serving ends before the listener is closed, since closing removes the socket path.
    server.Stop();
    (void)listener->Close();
  }
  grpc::Server server;
  std::shared_ptr<grpc::Listener> listener;
  bool started = false;
};

::grpc::health::v1::HealthCheckResponse::ServingStatus CheckPlugin(
    const std::shared_ptr<::grpc::Channel>& channel) {
  auto stub = ::grpc::health::v1::Health::NewStub(channel);
  ::grpc::ClientContext context;
  // Bounds the call, so a server that never answers fails the test instead of hanging it.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ::grpc::health::v1::HealthCheckRequest request;
  request.set_service("plugin");
  ::grpc::health::v1::HealthCheckResponse response;
  ::grpc::Status status = stub->Check(&context, request, &response);
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed call
  // the response keeps its default status, so a caller that compares with SERVING fails too.
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response.status();
}

// A broker whose stream service runs on a real socket, with short waits.
class BrokerTest : public ::testing::Test {
 protected:
  // In field order, connect_wait is 1000 ms and expiry is 100 ms. A test that expects a Connect
  // timeout therefore takes about a second, and an announcement that arrives before its Connect
  // has to be taken within 100 ms.
  static constexpr Broker::Timing kTiming{std::chrono::milliseconds(1000),
                                          std::chrono::milliseconds(100)};

  void SetUp() override {
    endpoint_ = std::make_shared<StreamEndpoint>();
    // The constructor already starts the receive loop on the endpoint. The null TLS settings make
    // Connect use insecure credentials.
    broker_ = std::make_unique<Broker>(endpoint_, nullptr, kTiming);
    // The service gets the endpoint but not the broker, so broker_ stays the sole owner and
    // resetting it really destroys the broker.
    server_.AddService("plugin.GRPCBroker", std::make_shared<BrokerService>(endpoint_));
    listener_ = OpenSocketListener().value();
    ASSERT_TRUE(server_.Start(listener_->Address()).ok());
    stub_ = ::plugin::GRPCBroker::NewStub(::grpc::CreateChannel(
        "unix:" + listener_->Address(), ::grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    // Streams are cancelled and finished while the server is still running; the broker goes last,
    // and its destructor closes the endpoint and joins the receive loop.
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
    auto context = std::make_unique<::grpc::ClientContext>();
    auto stream = stub_->StartStream(context.get());
    Stream* raw = stream.get();
    // Moving the owners leaves the stream object where it is, so the raw pointer stays valid when
    // the vector grows.
    streams_.emplace_back(std::move(context), std::move(stream));
    return raw;
  }

  // Finishes a stream that the test ended itself.
  ::grpc::Status Finish(Stream* stream) {
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
      if (it->second.get() == stream) {
        ::grpc::Status status = stream->Finish();
        // Dropped from the list so that TearDown does not finish the same stream twice.
        streams_.erase(it);
        return status;
      }
    }
    return ::grpc::Status(::grpc::StatusCode::INTERNAL, "unknown stream");
  }

  // Writes the messages, then waits until the broker has taken all of them: a final
  // announcement under a sentinel id is taken only after those before it.
  void Announce(Stream* stream, const std::vector<ConnInfo>& messages) {
    // A failed ASSERT leaves only this helper; the calling test carries on.
    for (const ConnInfo& m : messages) ASSERT_TRUE(stream->Write(m));
    ASSERT_TRUE(stream->Write(Info(kSentinel, "unix", "/sentinel")));
    // Succeeds although nothing listens on the path, because the channel connects lazily. The
    // single receive loop fills one mailbox before it takes the next message, so by now the
    // earlier ones are in place.
    ASSERT_TRUE(broker_->Connect(kSentinel).ok());
  }

  static constexpr std::uint32_t kSentinel = 4000000000u;

  std::shared_ptr<StreamEndpoint> endpoint_;
  std::unique_ptr<Broker> broker_;
  grpc::Server server_;
  std::shared_ptr<grpc::Listener> listener_;
  std::unique_ptr<::plugin::GRPCBroker::Stub> stub_;
  // Each context is paired with its stream and comes first, so destroying the pair destroys the
  // stream before the context it uses.
  std::vector<std::pair<std::unique_ptr<::grpc::ClientContext>, std::unique_ptr<Stream>>> streams_;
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
  // Connect alone does not prove that the socket is reachable; the health call is what first uses
  // the channel.
  EXPECT_EQ(CheckPlugin(channel.value()), ::grpc::health::v1::HealthCheckResponse::SERVING);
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
  // The old entry was removed, so this call creates an empty one and waits the full connect_wait.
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
  // The successes need no listener, as only the address is resolved: "[::1]:1" splits into host
  // "::1" and port "1" and becomes "ipv6:[::1]:1". For the failed lookup only the prefix is
  // compared, because the rest is the resolver's own text.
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
    // Seven cases use ids 11 to 17. A fresh id each time keeps a case from finding the previous
    // message, whose entry is removed by a separate thread.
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
  // The two ids use opposite orders so that the outcome shows which message was kept: for 5 the
  // error must name "first", and for 6 a kept second message would make Connect fail.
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
  // Send returns only once the write has completed, so the result is collected after the read.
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
  // Half-closing fails the broker's pending read, which closes the endpoint and finishes the
  // stream with UNKNOWN.
  ASSERT_TRUE(first->WritesDone());
  ::grpc::Status status = Finish(first);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "EOF");

  auto listener = broker_->OpenListener(1);
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().message(), "broker closed");

  // A later stream relays nothing and ends with OK at the host's first message.
  Stream* later = Open();
  ASSERT_TRUE(later->Write(Info(8, "unix", "/later")));
  EXPECT_TRUE(Finish(later).ok());
  // Connect does not look at the endpoint; it fails by timeout because the closed endpoint never
  // passed the message on.
  EXPECT_FALSE(broker_->Connect(8).ok());
}

TEST_F(BrokerTest, CloseFailsWaitingSendsAndEndsStreamsAtTheirNextMessage) {
  // No stream is open, so this announcement waits until the broker closes.
  auto waiting = std::async(std::launch::async, [&] { return broker_->OpenListener(1); });
  // Closing the broker does not wake this call, which ends only through its own 1000 ms timeout.
  auto connecting = std::async(std::launch::async, [&] { return broker_->Connect(77); });
  // The result for the waiting OpenListener is the same whether it has reached its wait yet or
  // not, since Send checks for closure either way.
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
  // ServeOnListener blocks until the broker closes or its server stops, so it gets its own thread.
  std::thread serving([&] {
    broker_->ServeOnListener(3, [](std::vector<grpc::ServerOption> options) {
      auto server = std::make_unique<grpc::Server>();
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
      ::grpc::CreateChannel("unix:" + announced.address(), ::grpc::InsecureChannelCredentials());
  // No retry is needed: the server is started before its path is announced.
  EXPECT_EQ(CheckPlugin(channel), ::grpc::health::v1::HealthCheckResponse::SERVING);

  EXPECT_TRUE(broker_->Close().ok());
  // The listener is closed at the end of ServeOnListener, so the path may be checked only after
  // the join.
  serving.join();
  EXPECT_FALSE(testing::PathExists(announced.address()));
}

// Runs `fn` with descriptor 2 redirected into a pipe and gives what was written there.
template <class Fn>
std::string CaptureDescriptor2(Fn fn) {
  // The pipe is read only after `fn` returns, so the output has to fit in the pipe's buffer or the
  // write would block.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const int saved = ::dup(2);
  ::dup2(fds[1], 2);
  fn();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[1]);
  // Both write ends are closed by now, descriptor 2 by the restore and fds[1] directly; otherwise
  // the read below would never see the end of the data.
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, n);
  ::close(fds[0]);
  return out;
}

TEST_F(BrokerTest, ServeOnListenerReportsAListenerFailureOnDescriptor2) {
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old == nullptr ? "" : old;
  ::setenv("TMPDIR", "/nonexistent-qova-dir", 1);
  bool factory_called = false;
  std::string out = CaptureDescriptor2([&] {
    // No stream is open, yet this returns at once: opening the listener fails before the factory
    // is called or anything is sent.
    broker_->ServeOnListener(1, [&](std::vector<grpc::ServerOption>) {
      factory_called = true;
      return std::make_unique<grpc::Server>();
    });
  });
  // The pointer is only compared with null here, to tell a variable that was unset from one that
  // was empty.
  if (old == nullptr) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved.c_str(), 1);
  }
  EXPECT_FALSE(factory_called);
  // The pattern has to match the whole output, so nothing may precede the date; the digits after
  // "plugin" vary between runs.
  EXPECT_THAT(out, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                "\\[ERR\\] plugin: plugin acceptAndServe error: "
                                "open /nonexistent-qova-dir/plugin[0-9]+: .*\n"));
}

}  // namespace
}  // namespace qova::pluginserve
