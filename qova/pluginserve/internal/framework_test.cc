/*
 * Checks RegisterFrameworkServices at two levels. The set-up tests look only at the server object
 * or error it gives, using RecordingBinding to see what a binding is handed, and never start
 * serving. The ServedFramework tests start the server on a Unix socket and drive health,
 * reflection and shutdown through client stubs, with BlockingModel holding a model call in flight.
 * The last test builds its own server each round, because it needs the write ends of the pipes and
 * the ServingStop functions. In each test the pipes are declared before the server and so outlive
 * it.
 */
#include "qova/pluginserve/internal/framework.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc_broker.grpc.pb.h"
#include "grpc_controller.grpc.pb.h"
#include "grpc_stdio.grpc.pb.h"
#include "qova/modelcall/grpc.h"
#include "qova/pluginserve/internal/listener.h"
#include "qova/testing/files.h"
#include "reflection/grpc_reflection_v1alpha/reflection.grpc.pb.h"

namespace qova::pluginserve {
namespace {

namespace health = grpc::health::v1;
namespace refl = grpc::reflection::v1alpha;
using ::testing::ElementsAre;

// ---- the server under test ------------------------------------------------------------------

// Two capture pipes; the standard-stream service owns the read ends, the write ends are closed
// here so that its copying threads end.
struct Pipes {
  Pipes() {
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
  }
  ~Pipes() {
    ::close(out[1]);
    ::close(err[1]);
  }
  int out[2];
  int err[2];
};

// Applies every option to a default-constructed server, so whatever RegisterFrameworkServices
// passes as options can be read back from the result, as the TLS test does with credentials().
std::unique_ptr<modelcall::Server> PlainFactory(std::vector<modelcall::ServerOption> options) {
  auto server = std::make_unique<modelcall::Server>();
  for (auto& option : options) option(*server);
  return server;
}

// A binding with a gRPC side that records what it was given.
class RecordingBinding : public modelcall::GRPCPluginBinding {
 public:
  // `result` is what RegisterOnServer returns after recording, so passing an Error plays a binding
  // whose registration fails.
  explicit RecordingBinding(Status result = Status::Ok()) : result_(std::move(result)) {}
  Status RegisterOnServer(modelcall::ConnectionBroker& broker, modelcall::Server& server) override {
    // Two ids are taken, not one, so that the test sees the broker counting up (1, then 2) and not
    // just answering.
    ids.push_back(broker.AllocateId());
    ids.push_back(broker.AllocateId());
    // A snapshot taken in the middle of registration: it holds only the services registered before
    // this binding had its turn, which is what makes the order visible.
    names_before = server.service_names();
    return result_;
  }
  Result<std::shared_ptr<modelcall::Model>> NewClient(modelcall::ConnectionBroker*,
                                                      std::shared_ptr<grpc::Channel>) override {
    return Error("not a host");
  }
  std::vector<std::uint32_t> ids;
  std::vector<std::string> names_before;

 private:
  Status result_;
};

// A binding without a gRPC side.
class NetRPCOnlyBinding : public modelcall::PluginBinding {};

// A model whose calls wait until the test lets them go.
class BlockingModel : public modelcall::Model {
 public:
  // Reports its arrival, then blocks until Release. One model serves one Exec call at most,
  // because a second set_value on the same promise throws std::future_error.
  Result<std::unique_ptr<modelcall::Response>> Exec(const std::string&, any::List) override {
    entered_.set_value();
    release_.wait();
    return std::make_unique<modelcall::Response>(modelcall::Response{nullptr, "map"});
  }
  void WaitEntered() { entered_future_.wait(); }
  // May be called once per model, for the same reason as Exec; the fixture's released_ flag keeps
  // count.
  void Release() { release_promise_.set_value(); }

 private:
  std::promise<void> entered_;
  // Initialised from entered_, so it must stay declared after it; members are built in declaration
  // order. The same holds for release_ and release_promise_ below.
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
};

// The framework services and the model binding, served on a real socket.
class ServedFramework : public ::testing::Test {
 protected:
  // Start takes only the path of the listener, so the listener must be opened first; the channel
  // comes last, when the server is already bound to that path.
  void SetUp() override {
    model_ = std::make_shared<BlockingModel>();
    modelcall::PluginTable table{{"model", std::make_shared<modelcall::ModelGRPCPlugin>(model_)}};
    // A null TLS argument leaves the server without credentials of its own, which matches the
    // insecure channels that NewChannel makes.
    auto server = RegisterFrameworkServices(table, PlainFactory, nullptr, pipes_.out[0],
                                            pipes_.err[0], std::make_shared<logging::Logger>());
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server.value());
    listener_ = OpenSocketListener().value();
    path_ = listener_->Address();
    ASSERT_TRUE(server_->Start(path_).ok());
    channel_ = NewChannel();
  }
  void TearDown() override {
    server_->Stop();
    // A test that has already let the model go sets released_, since a second Release would throw.
    // In the tests that make no model call this merely fulfils a promise nobody waits on.
    if (!released_) model_->Release();
    (void)listener_->Close();
  }

  std::shared_ptr<grpc::Channel> NewChannel() {
    // A channel argument that no other channel has, so each channel gets its own connection.
    grpc::ChannelArguments args;
    args.SetInt("qova.test.channel", ++channels_);
    return grpc::CreateCustomChannel("unix:" + path_, grpc::InsecureChannelCredentials(), args);
  }

  // Declared first and therefore destroyed last: the write ends stay open until server_ is gone,
  // so the capture pipes do not reach end of file during a test.
  Pipes pipes_;
  std::shared_ptr<BlockingModel> model_;
  bool released_ = false;
  std::unique_ptr<modelcall::Server> server_;
  std::shared_ptr<modelcall::Listener> listener_;
  std::string path_;
  std::shared_ptr<grpc::Channel> channel_;
  // Counts the channels made. SetUp takes 1 for channel_, so the model client in the shutdown test
  // gets 2 and with it a separate connection.
  int channels_ = 0;
};

// ---- set-up ---------------------------------------------------------------------------------

TEST(RegisterFrameworkServicesTest, RegistersInOrderAndHandsTheBrokerToBindings) {
  Pipes pipes;
  auto binding = std::make_shared<RecordingBinding>();
  // Starts at a value the test does not expect, so the later check for 0 also proves that the
  // factory was called.
  std::size_t option_count = 99;
  auto factory = [&](std::vector<modelcall::ServerOption> options) {
    option_count = options.size();
    return PlainFactory(std::move(options));
  };
  auto server = RegisterFrameworkServices({{"model", binding}}, factory, nullptr, pipes.out[0],
                                          pipes.err[0], std::make_shared<logging::Logger>());
  ASSERT_TRUE(server.ok()) << server.error().message();
  EXPECT_EQ(option_count, 0u);
  // With no option passed, nothing has set credentials on the server.
  EXPECT_EQ(server.value()->credentials(), nullptr);
  // The list was recorded inside RegisterOnServer, so it shows both the order of the five
  // framework services and that all of them precede the bindings.
  EXPECT_THAT(binding->names_before,
              ElementsAre("grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection",
                          "plugin.GRPCBroker", "plugin.GRPCController", "plugin.GRPCStdio"));
  EXPECT_THAT(binding->ids, ElementsAre(1u, 2u));
}

TEST(RegisterFrameworkServicesTest, TLSSettingsBecomeTheOneServerOption) {
  Pipes pipes;
  auto tls = std::make_shared<TLSSettings>();
  // Insecure credentials are enough here: the server is never started, and the test only follows
  // this object from the settings to the server.
  tls->server_credentials = grpc::InsecureServerCredentials();
  std::size_t option_count = 0;
  auto factory = [&](std::vector<modelcall::ServerOption> options) {
    option_count = options.size();
    return PlainFactory(std::move(options));
  };
  // An empty plug-in table is valid; the framework services are then the only ones.
  auto server = RegisterFrameworkServices({}, factory, tls, pipes.out[0], pipes.err[0],
                                          std::make_shared<logging::Logger>());
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(option_count, 1u);
  // Compares the pointers, so the server must hold this very credentials object and not an
  // equivalent one.
  EXPECT_EQ(server.value()->credentials(), tls->server_credentials);
}

TEST(RegisterFrameworkServicesTest, BindingFailures) {
  struct Case {
    std::string kind;
    std::shared_ptr<modelcall::PluginBinding> binding;
    std::string error;
  };
  // A binding without a gRPC side and a null binding give the same message. The last kind holds a
  // real quote and a real newline, while its expected text is a raw string: the message must
  // contain a backslash before the quote, and a backslash followed by the letter n for the
  // newline.
  const Case cases[] = {
      {"model", std::make_shared<NetRPCOnlyBinding>(),
       R"("model" is not a GRPC-compatible plugin)"},
      {"model", nullptr, R"("model" is not a GRPC-compatible plugin)"},
      {"a\"b\n", std::make_shared<RecordingBinding>(Error("boom")),
       R"(error registering "a\"b\n": boom)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case gets new pipes, because the read ends are handed over to the call and cannot be
    // used for a second one.
    Pipes pipes;
    auto server =
        RegisterFrameworkServices({{c.kind, c.binding}}, PlainFactory, nullptr, pipes.out[0],
                                  pipes.err[0], std::make_shared<logging::Logger>());
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error().message(), c.error);
  }
}

// ---- health ---------------------------------------------------------------------------------

TEST_F(ServedFramework, HealthCheck) {
  struct Case {
    std::string service;
    grpc::StatusCode code;
    health::HealthCheckResponse::ServingStatus status;
  };
  // "proto.Model" is a registered service and still NOT_FOUND, so the health table does not follow
  // the service list; "Plugin" shows that names are matched with case. UNKNOWN in the failing rows
  // is simply the default of a response that was never filled in.
  const Case cases[] = {
      {"", grpc::StatusCode::OK, health::HealthCheckResponse::SERVING},
      {"plugin", grpc::StatusCode::OK, health::HealthCheckResponse::SERVING},
      {"proto.Model", grpc::StatusCode::NOT_FOUND, health::HealthCheckResponse::UNKNOWN},
      {"Plugin", grpc::StatusCode::NOT_FOUND, health::HealthCheckResponse::UNKNOWN},
  };
  auto stub = health::Health::NewStub(channel_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    // A ClientContext belongs to a single call, so each case makes its own.
    grpc::ClientContext context;
    health::HealthCheckRequest request;
    request.set_service(c.service);
    health::HealthCheckResponse response;
    grpc::Status status = stub->Check(&context, request, &response);
    EXPECT_EQ(status.error_code(), c.code);
    if (!status.ok()) {
      EXPECT_EQ(status.error_message(), "unknown service");
    }
    EXPECT_EQ(response.status(), c.status);
  }
}

TEST_F(ServedFramework, HealthWatchSendsTheStatusAndStaysOpen) {
  auto stub = health::Health::NewStub(channel_);
  for (auto [service, want] : {std::pair{"plugin", health::HealthCheckResponse::SERVING},
                               std::pair{"other", health::HealthCheckResponse::SERVICE_UNKNOWN}}) {
    SCOPED_TRACE(service);
    grpc::ClientContext context;
    health::HealthCheckRequest request;
    request.set_service(service);
    auto reader = stub->Watch(&context, request);
    health::HealthCheckResponse response;
    // The first status must arrive unasked, with no change of state to trigger it. An unknown name
    // is also answered with a message here, where Check would fail the call.
    ASSERT_TRUE(reader->Read(&response));
    EXPECT_EQ(response.status(), want);
    // Ends the stream from the client's side. The CANCELLED status below then comes from this
    // cancellation; a server that had closed the stream itself after the first message could show
    // its own status instead.
    context.TryCancel();
    EXPECT_FALSE(reader->Read(&response));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
}

// ---- reflection -----------------------------------------------------------------------------

class Reflection {
 public:
  // Opens one bidirectional stream that lasts as long as the object, so several questions can test
  // what the server remembers per stream. stream_ is built from stub_ and context_ and must stay
  // declared after both.
  explicit Reflection(const std::shared_ptr<grpc::Channel>& channel)
      : stub_(refl::ServerReflection::NewStub(channel)),
        stream_(stub_->ServerReflectionInfo(&context_)) {}
  // Half-closes the stream and expects OK, so every test using this class also checks that none of
  // its requests broke the stream.
  ~Reflection() {
    stream_->WritesDone();
    EXPECT_TRUE(stream_->Finish().ok());
  }

  // Works in lock step, one response read for each request written, so answers cannot be matched
  // to the wrong question.
  refl::ServerReflectionResponse Ask(const refl::ServerReflectionRequest& request) {
    refl::ServerReflectionResponse response;
    EXPECT_TRUE(stream_->Write(request));
    EXPECT_TRUE(stream_->Read(&response));
    return response;
  }
  refl::ServerReflectionResponse FileByName(const std::string& name) {
    refl::ServerReflectionRequest request;
    request.set_file_by_filename(name);
    return Ask(request);
  }
  refl::ServerReflectionResponse FileBySymbol(const std::string& symbol) {
    refl::ServerReflectionRequest request;
    request.set_file_containing_symbol(symbol);
    return Ask(request);
  }

 private:
  std::unique_ptr<refl::ServerReflection::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<
      grpc::ClientReaderWriter<refl::ServerReflectionRequest, refl::ServerReflectionResponse>>
      stream_;
};

// Gives the file names in the order sent. The response carries each descriptor as serialised
// bytes, hence the parsing. For a response of another kind, such as an error, the list is empty
// and the caller's ElementsAre fails.
std::vector<std::string> FileNames(const refl::ServerReflectionResponse& response) {
  std::vector<std::string> names;
  for (const std::string& bytes : response.file_descriptor_response().file_descriptor_proto()) {
    ::google::protobuf::FileDescriptorProto file;
    EXPECT_TRUE(file.ParseFromString(bytes));
    names.push_back(file.name());
  }
  return names;
}

TEST_F(ServedFramework, ReflectionListsTheSixServicesInByteOrder) {
  Reflection reflection(channel_);
  refl::ServerReflectionRequest request;
  request.set_host("h");
  request.set_list_services("*");
  refl::ServerReflectionResponse response = reflection.Ask(request);
  // The host and the whole request are echoed in the answer.
  EXPECT_EQ(response.valid_host(), "h");
  EXPECT_EQ(response.original_request().list_services(), "*");
  std::vector<std::string> names;
  for (const auto& service : response.list_services_response().service()) {
    names.push_back(service.name());
  }
  // ElementsAre checks order as well as content. "proto.Model" comes from the model binding in the
  // fixture's table, the other five from the framework.
  EXPECT_THAT(names, ElementsAre("grpc.health.v1.Health",
                                 "grpc.reflection.v1alpha.ServerReflection", "plugin.GRPCBroker",
                                 "plugin.GRPCController", "plugin.GRPCStdio", "proto.Model"));
}

TEST_F(ServedFramework, ReflectionSendsADependencyOncePerStream) {
  {
    Reflection reflection(channel_);
    // The first question brings the file and its import. The second names an enum inside the same
    // file: the file is sent again, but empty.proto is left out as already sent. The third asks
    // for empty.proto directly and gets it, so only dependencies are held back, not files asked
    // for by name.
    EXPECT_THAT(FileNames(reflection.FileBySymbol("plugin.GRPCStdio")),
                ElementsAre("grpc_stdio.proto", "google/protobuf/empty.proto"));
    EXPECT_THAT(FileNames(reflection.FileBySymbol("plugin.StdioData.Channel")),
                ElementsAre("grpc_stdio.proto"));
    EXPECT_THAT(FileNames(reflection.FileByName("google/protobuf/empty.proto")),
                ElementsAre("google/protobuf/empty.proto"));
  }
  // A second stream starts with nothing recorded as sent, so the dependency comes along again.
  Reflection fresh(channel_);
  EXPECT_THAT(FileNames(fresh.FileByName("grpc_stdio.proto")),
              ElementsAre("grpc_stdio.proto", "google/protobuf/empty.proto"));
}

TEST_F(ServedFramework, ReflectionServesEachServicesFileUnderItsName) {
  // None of these files brings a dependency with it, so each answer is exactly one file.
  // plugin.GRPCStdio, whose file has an import, is covered by the test above.
  const std::pair<std::string, std::string> cases[] = {
      {"grpc.health.v1.Health", "grpc/health/v1/health.proto"},
      {"grpc.reflection.v1alpha.ServerReflection",
       "reflection/grpc_reflection_v1alpha/reflection.proto"},
      {"plugin.GRPCBroker", "grpc_broker.proto"},
      {"plugin.GRPCController", "grpc_controller.proto"},
      {"proto.Model", "model.proto"},
  };
  Reflection reflection(channel_);
  for (const auto& [symbol, file] : cases) {
    SCOPED_TRACE(symbol);
    EXPECT_THAT(FileNames(reflection.FileBySymbol(symbol)), ElementsAre(file));
    // The same file was sent a moment ago for the symbol; asking again on the same stream must
    // still give it.
    EXPECT_THAT(FileNames(reflection.FileByName(file)), ElementsAre(file));
  }
}

TEST_F(ServedFramework, ReflectionDescriptorsCarryJSONNamesAndFileOptions) {
  Reflection reflection(channel_);
  auto response = reflection.FileByName("grpc_broker.proto");
  ASSERT_EQ(response.file_descriptor_response().file_descriptor_proto_size(), 1);
  ::google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(response.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.package(), "plugin");
  EXPECT_EQ(file.dependency_size(), 0);
  EXPECT_EQ(file.options().go_package(), "plugin");
  ASSERT_EQ(file.message_type_size(), 1);
  std::vector<std::string> json;
  for (const auto& field : file.message_type(0).field()) json.push_back(field.json_name());
  // The C++ FileDescriptor::CopyTo leaves JSON names out, so a service that only copied
  // descriptors that way would give empty strings here.
  EXPECT_THAT(json, ElementsAre("serviceId", "network", "address"));

  auto model = reflection.FileByName("model.proto");
  ASSERT_EQ(model.file_descriptor_response().file_descriptor_proto_size(), 1);
  // Pins the exact serialised size, so a field, name or option added to or lost from the
  // descriptor of model.proto shows up even though no single part is compared.
  EXPECT_EQ(model.file_descriptor_response().file_descriptor_proto(0).size(), 201u);
}

TEST_F(ServedFramework, ReflectionAnswersNotFoundAndKeepsTheStream) {
  Reflection reflection(channel_);
  // Covers an unknown file, an unknown symbol, a known type without extension 100, and an unknown
  // type in both kinds of extension question. All go over one stream, so each error must leave it
  // usable for the next request.
  std::vector<refl::ServerReflectionRequest> requests(5);
  requests[0].set_file_by_filename("nope.proto");
  requests[1].set_file_containing_symbol("plugin.Nope");
  requests[2].mutable_file_containing_extension()->set_containing_type("plugin.ConnInfo");
  requests[2].mutable_file_containing_extension()->set_extension_number(100);
  requests[3].mutable_file_containing_extension()->set_containing_type("no.Such");
  requests[4].set_all_extension_numbers_of_type("no.Such");
  for (const auto& request : requests) {
    SCOPED_TRACE(request.ShortDebugString());
    auto response = reflection.Ask(request);
    ASSERT_TRUE(response.has_error_response());
    EXPECT_EQ(response.error_response().error_code(),
              static_cast<int>(grpc::StatusCode::NOT_FOUND));
  }
  // A known type without extensions is not an error: it gives an empty list, unlike "no.Such"
  // above. It also shows the stream still works after five errors.
  refl::ServerReflectionRequest numbers;
  numbers.set_all_extension_numbers_of_type("plugin.ConnInfo");
  auto response = reflection.Ask(numbers);
  ASSERT_TRUE(response.has_all_extension_numbers_response());
  EXPECT_EQ(response.all_extension_numbers_response().base_type_name(), "plugin.ConnInfo");
  EXPECT_EQ(response.all_extension_numbers_response().extension_number_size(), 0);
}

// ---- shutdown -------------------------------------------------------------------------------

TEST_F(ServedFramework, ShutdownEndsEveryCallAndStreamWithoutAReply) {
  // A model call on a connection of its own, held inside the model.
  auto model_client = modelcall::ModelGRPCPlugin().NewClient(nullptr, NewChannel()).value();
  // Exec blocks until the call ends, so it needs a thread of its own; std::launch::async rules out
  // deferred execution, with which WaitEntered would wait forever.
  auto call = std::async(std::launch::async, [&] { return model_client->Exec("x", nullptr); });
  // Makes sure the call is inside the model before Shutdown is sent; otherwise the test might stop
  // a server with no model call in progress.
  model_->WaitEntered();

  // Open streams on the connection that calls Shutdown.
  grpc::ClientContext watch_context;
  health::HealthCheckRequest watch_request;
  auto watch = health::Health::NewStub(channel_)->Watch(&watch_context, watch_request);
  health::HealthCheckResponse watched;
  // A received status proves that the watch is open on the server before the stop.
  ASSERT_TRUE(watch->Read(&watched));

  grpc::ClientContext broker_context;
  auto broker = ::plugin::GRPCBroker::NewStub(channel_)->StartStream(&broker_context);
  grpc::ClientContext stdio_context;
  auto stdio = ::plugin::GRPCStdio::NewStub(channel_)->StreamStdio(&stdio_context,
                                                                   ::google::protobuf::Empty());

  grpc::ClientContext shutdown_context;
  ::plugin::Empty reply;
  grpc::Status shutdown = ::plugin::GRPCController::NewStub(channel_)->Shutdown(
      &shutdown_context, ::plugin::Empty(), &reply);
  // Shutdown is itself one of the calls cut off by the stop, so even the caller that asked for it
  // gets an error and no reply.
  EXPECT_FALSE(shutdown.ok());
  EXPECT_NE(shutdown.error_code(), grpc::StatusCode::UNKNOWN) << shutdown.error_message();

  // Returns although Exec is still blocked, as Release comes only at the end; a stop that waited
  // for the model would hang here.
  server_->Wait();  // the serve loop ends
  EXPECT_FALSE(watch->Read(&watched));
  EXPECT_FALSE(watch->Finish().ok());
  ::plugin::ConnInfo info;
  EXPECT_FALSE(broker->Read(&info));
  EXPECT_FALSE(broker->Finish().ok());
  ::plugin::StdioData data;
  EXPECT_FALSE(stdio->Read(&data));
  EXPECT_FALSE(stdio->Finish().ok());
  // The client's call has ended with an error while the model behind it is still waiting.
  auto result = call.get();
  EXPECT_FALSE(result.ok());
  // The socket file is gone before TearDown closes the listener, so the stop itself removed it.
  EXPECT_FALSE(testing::PathExists(path_));

  model_->Release();  // the model still runs to its end
  // Keeps TearDown from releasing the model a second time.
  released_ = true;
}

// Output written before Shutdown reaches an open stdio stream before the stop ends it, and both
// ways of stopping (Shutdown, the serving layer's own stop) do the same. Repeated, because
// without the hand-over the loss is a race the stop wins most but not all of the time.
TEST(StopHandsOverCapturedOutput, EveryByteWrittenBeforeTheStopArrives) {
  // Even rounds stop through the Shutdown call and odd rounds through stop.begin, so each way gets
  // ten of the twenty.
  constexpr int kRounds = 20;
  const std::string marker = "start\n";
  const std::string bulk(30000, 'o');
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool by_call = round % 2 == 0;
    Pipes pipes;
    ServingStop stop;
    auto registered =
        RegisterFrameworkServices({}, PlainFactory, nullptr, pipes.out[0], pipes.err[0],
                                  std::make_shared<logging::Logger>(logging::Level::Off), &stop);
    ASSERT_TRUE(registered.ok()) << registered.error().message();
    std::unique_ptr<modelcall::Server> server = std::move(registered.value());
    auto listener = OpenSocketListener().value();
    ASSERT_TRUE(server->Start(listener->Address()).ok());
    auto channel =
        grpc::CreateChannel("unix:" + listener->Address(), grpc::InsecureChannelCredentials());

    grpc::ClientContext context;
    auto stream =
        ::plugin::GRPCStdio::NewStub(channel)->StreamStdio(&context, ::google::protobuf::Empty());
    // The marker makes sure that the stream is being served before the stop: once it has come
    // back, the bulk output has an open stream to go to.
    ASSERT_EQ(::write(pipes.out[1], marker.data(), marker.size()),
              static_cast<ssize_t>(marker.size()));
    ::plugin::StdioData data;
    ASSERT_TRUE(stream->Read(&data));  // the call is open on the plug-in's side
    ASSERT_EQ(data.data(), marker);

    // Fits the pipe, so the write returns at once; the stop comes right after it.
    ASSERT_EQ(::write(pipes.out[1], bulk.data(), bulk.size()), static_cast<ssize_t>(bulk.size()));
    if (by_call) {
      grpc::ClientContext shutdown_context;
      ::plugin::Empty reply;
      auto controller = ::plugin::GRPCController::NewStub(
          grpc::CreateChannel("unix:" + listener->Address(), grpc::InsecureChannelCredentials()));
      // Fails here too: handing over the captured output does not earn the Shutdown caller a
      // reply.
      EXPECT_FALSE(controller->Shutdown(&shutdown_context, ::plugin::Empty(), &reply).ok());
    } else {
      stop.begin();
    }
    // The marker was read before, so this collects the bulk alone and should reach 30000 bytes.
    // The output may arrive in several messages; the loop runs until the stop ends the stream.
    std::string received;
    while (stream->Read(&data)) received += data.data();
    (void)stream->Finish();
    server->Wait();
    // Must come before the server is destroyed at the end of the round, since a stop in progress
    // may still be using it.
    stop.wait();
    EXPECT_EQ(received.size(), bulk.size());
    (void)listener->Close();
  }
}

}  // namespace
}  // namespace qova::pluginserve
