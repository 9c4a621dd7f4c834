/*
 * Tests the model binding from the inside out: first the shared table and registration, then
 * ServerGRPC called directly, then ClientGRPC against a running server, and last the Plugin logger
 * and the MakeResponse and MakeArgs helpers. The call tests mostly share RecordingModel, where the
 * name sent in a call selects the outcome, so a test picks success, an error or a missing response
 * by name and then looks at what was recorded.
 */
#include "qova/modelcall/grpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "qova/testing/model_server.h"
#include "qova/testing/recording_output.h"
#include "qova/testing/stderr_capture.h"

namespace qova::modelcall {
namespace {

using grpc::StatusCode;
using testing::ModelServerFixture;
using testing::StderrCapture;
using testing::UnusedBroker;

// A model that records its calls and answers by name.
class RecordingModel : public Model {
 public:
  // Records every call before choosing its answer, so a call that fails still counts as one that
  // reached the model.
  Result<std::unique_ptr<Response>> Exec(const std::string& name, any::List args) override {
    {
      // Calls may come in on the server's threads, so the two vectors change together under the
      // lock and keep matching indexes.
      std::lock_guard<std::mutex> lock(mu);
      names.push_back(name);
      arguments.push_back(args);
    }
    if (name == "fail") return error;
    // Success that holds a null pointer: neither a response nor an error, which ServerGRPC has to
    // turn into a failure.
    if (name == "nothing") return std::unique_ptr<Response>();
    auto response = std::make_unique<Response>();
    if (name == "empty") {
      // Present bytes of length zero and an empty type, unlike the null response above.
      response->Bytes = qova::any::MakeBytes();
      return response;
    }
    response->Bytes = qova::any::MakeBytes("reply:" + name);
    response->Type = "map";
    return response;
  }

  std::mutex mu;
  std::vector<std::string> names;
  std::vector<any::List> arguments;
  // Kept as a member so that a test can check that the very same error object comes back, not just
  // an equal text.
  Error error{"boom"};
};

TEST(ModelBindingTest, SharedSettings) {
  EXPECT_EQ(Handshake.ProtocolVersion, 1u);
  EXPECT_EQ(Handshake.MagicCookieKey, "QOVA_MODEL_PLUGIN");
  EXPECT_EQ(Handshake.MagicCookieValue, "qova-model-1");
  EXPECT_EQ(Handshake.MagicCookieValue.size(), 12u);

  const PluginTable& table = PluginMap();
  ASSERT_EQ(table.size(), 1u);
  ASSERT_EQ(table.count("model"), 1u);
  auto* binding = dynamic_cast<ModelGRPCPlugin*>(table.at("model").get());
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->Impl, nullptr);
  EXPECT_EQ(binding->AsGRPC(), binding);
  // The same address on a second call shows that the table is not built again.
  EXPECT_EQ(&PluginMap(), &table);
}

TEST(ModelBindingTest, OtherProtocolFails) {
  ModelGRPCPlugin binding;
  EXPECT_FALSE(binding.NetRPCServer().ok());
  EXPECT_FALSE(binding.NetRPCClient().ok());
}

// Registration needs no working broker, because the binding ignores it.
TEST(ModelBindingTest, RegistersTheModelService) {
  Server server;
  UnusedBroker broker;
  ModelGRPCPlugin binding(std::make_shared<RecordingModel>());
  ASSERT_TRUE(binding.RegisterOnServer(broker, server).ok());
  EXPECT_EQ(server.service_names(), std::vector<std::string>{"proto.Model"});
}

// ---------------------------------------------------------------------------------------------
// ServerGRPC, called directly.

::proto::Request MakeRequest(const std::string& name, const std::string& payload) {
  ::proto::Request request;
  request.set_name(name);
  request.set_payload(payload);
  return request;
}

TEST(ServerGRPCTest, DecodesThePayload) {
  auto model = std::make_shared<RecordingModel>();
  ServerGRPC server(model);

  // JSON has a single number type: the 1 in the payload reaches the model as the double 1.0, which
  // is why the expected list below holds 1.0.
  Result<::proto::Response> reply = server.Exec(MakeRequest("add", "[1,\"a\"]"));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->response(), "reply:add");
  EXPECT_EQ(reply->type(), "map");

  ASSERT_TRUE(server.Exec(MakeRequest("n", "null")).ok());
  // Spaces around and inside the brackets are legal JSON and must not change the result.
  ASSERT_TRUE(server.Exec(MakeRequest("e", " [ ] ")).ok());

  ASSERT_EQ(model->arguments.size(), 3u);
  ASSERT_NE(model->arguments[0], nullptr);
  EXPECT_EQ(any::Variant::FromList(model->arguments[0]),
            any::Variant::NewList({any::Variant(1.0), any::Variant("a")}));
  EXPECT_EQ(model->arguments[1], nullptr);  // null: absent
  ASSERT_NE(model->arguments[2], nullptr);  // []: present and empty
  EXPECT_TRUE(model->arguments[2]->empty());
}

// Each case names the expected message and whether the model was reached, which tells decoding
// failures from failures after the model ran.
TEST(ServerGRPCTest, Failures) {
  auto model = std::make_shared<RecordingModel>();
  ServerGRPC server(model);
  struct Case {
    const char* what;
    ::proto::Request request;
    std::string message;
    bool model_called;
  } cases[] = {
      {"payload is an object", MakeRequest("x", "{\"a\":1}"),
       "json: cannot unmarshal object into a list of values", false},
      {"empty payload", MakeRequest("x", ""), "unexpected end of JSON input", false},
      {"model error", MakeRequest("fail", "[]"), "boom", true},
      {"model gives nothing", MakeRequest("nothing", "[]"),
       "model gave neither a response nor an error", true},
  };
  for (const Case& c : cases) {
    // The count grows only if this case reached the model: the object payload leaves it at 0,
    // while "fail" takes it from 0 to 1.
    const std::size_t before = model->names.size();
    Result<::proto::Response> reply = server.Exec(c.request);
    ASSERT_FALSE(reply.ok()) << c.what;
    EXPECT_EQ(reply.error().message(), c.message) << c.what;
    EXPECT_EQ(model->names.size() > before, c.model_called) << c.what;
  }
  // The model's error is passed on as the very same error object.
  Result<::proto::Response> reply = server.Exec(MakeRequest("fail", "null"));
  // Compares identity, since an error rebuilt from the same text would pass a check of the message
  // alone.
  EXPECT_TRUE(reply.error().SameAs(model->error));

  // A ServerGRPC without a model answers with an error rather than using a null pointer.
  ServerGRPC no_model;
  reply = no_model.Exec(MakeRequest("x", "[]"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "no model to serve the call");
}

// An empty reply is a success; only a null response counts as the model giving nothing.
TEST(ServerGRPCTest, EmptyResponse) {
  ServerGRPC server(std::make_shared<RecordingModel>());
  Result<::proto::Response> reply = server.Exec(MakeRequest("empty", "[]"));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->response(), "");
  EXPECT_EQ(reply->type(), "");
}

// ---------------------------------------------------------------------------------------------
// ClientGRPC against a real server.

class ClientGRPCTest : public ::testing::Test {
 protected:
  // Makes the client through the binding, as a host would. The broker may end with this function
  // because NewClient does not keep it.
  std::shared_ptr<Model> Client() {
    UnusedBroker broker;
    Result<std::shared_ptr<Model>> client =
        ModelGRPCPlugin().NewClient(&broker, fixture_.channel());
    // EXPECT rather than ASSERT, because a fatal assertion can be used only in a function that
    // returns void.
    EXPECT_TRUE(client.ok());
    return client.value();
  }

  // Must stay declared before fixture_: members are initialised in declaration order, and fixture_
  // is built from model_.
  std::shared_ptr<RecordingModel> model_ = std::make_shared<RecordingModel>();
  ModelServerFixture fixture_{std::shared_ptr<Model>(model_)};
};

// A serving object that records the raw payloads it receives.
class PayloadRecorder : public ModelServer {
 public:
  // Takes the place of ServerGRPC, so the payload is seen exactly as the client encoded it, before
  // any decoding. The default reply makes each call succeed.
  Result<::proto::Response> Exec(::proto::Request request) override {
    std::lock_guard<std::mutex> lock(mu);
    payloads.push_back(request.payload());
    return ::proto::Response();
  }
  std::mutex mu;
  std::vector<std::string> payloads;
};

TEST(ClientGRPCPayloadTest, EncodesTheArguments) {
  auto recorder = std::make_shared<PayloadRecorder>();
  ModelServerFixture fixture{std::shared_ptr<ModelServer>(recorder)};
  ClientGRPC client(NewModelClient(fixture.channel()));

  auto args = any::MakeList(any::ListStorage{1, "a<b", nullptr});
  ASSERT_TRUE(client.Exec("add", args).ok());
  ASSERT_TRUE(client.Exec("none", nullptr).ok());
  ASSERT_TRUE(client.Exec("empty", any::MakeList()).ok());
  // An absent list travels as "null" and an empty one as "[]", which lets the plug-in side tell
  // them apart.
  EXPECT_EQ(recorder->payloads, (std::vector<std::string>{"[1,\"a\\u003cb\",null]", "null", "[]"}));

  // An argument list that has no JSON text is not sent.
  Result<std::unique_ptr<Response>> failed =
      client.Exec("nan", any::MakeList(any::ListStorage{std::numeric_limits<double>::quiet_NaN()}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "json: unsupported value: NaN");
  // Still the three payloads from above: encoding failed before the stub was called.
  EXPECT_EQ(recorder->payloads.size(), 3u);
}

TEST_F(ClientGRPCTest, Answers) {
  std::shared_ptr<Model> client = Client();
  Result<std::unique_ptr<Response>> r = client->Exec("add", any::Variant::NewList({1.0}).list());
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r.value(), nullptr);
  EXPECT_EQ(*r.value()->Bytes, "reply:add");
  EXPECT_EQ(r.value()->Type, "map");

  r = client->Exec("empty", nullptr);
  ASSERT_TRUE(r.ok());
  // The client makes the bytes from the reply's string, so an empty reply gives present bytes of
  // length 0, never a null pointer.
  ASSERT_NE(r.value()->Bytes, nullptr);
  EXPECT_EQ(*r.value()->Bytes, "");
  EXPECT_EQ(r.value()->Type, "");
}

TEST_F(ClientGRPCTest, FailuresKeepTheirTextAndCode) {
  std::shared_ptr<Model> model = Client();
  // ExecWithStatus is not part of Model, so the test needs the concrete type to see the status
  // code.
  auto* client = dynamic_cast<ClientGRPC*>(model.get());
  ASSERT_NE(client, nullptr);
  struct Case {
    const char* what;
    std::string name;
    StatusCode code;
    std::string message;
  } cases[] = {
      {"model error", "fail", StatusCode::UNKNOWN, "boom"},
      {"model gives nothing", "nothing", StatusCode::UNKNOWN,
       "model gave neither a response nor an error"},
      {"name not UTF-8", "\xff", StatusCode::INTERNAL,
       "grpc: error while marshaling: string field contains invalid UTF-8"},
  };
  // Starts before the first failing call, so that anything the failures write to standard error is
  // caught for the check at the end.
  StderrCapture stderr_capture;
  for (const Case& c : cases) {
    grpc::Status status;
    // Null arguments encode to the valid payload "null", so a failure here comes from the name or
    // the model and not from the arguments.
    Result<std::unique_ptr<Response>> r = client->ExecWithStatus(c.name, nullptr, &status);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(status.error_code(), c.code) << c.what;
  }
  // The process keeps serving after every failure.
  EXPECT_TRUE(client->Exec("again", nullptr).ok());
  EXPECT_EQ(stderr_capture.Text(), "");
}

// The client outlives the server it was connected to, and its next call must fail with a status
// instead of hanging.
TEST(ClientGRPCConnectionTest, ServerGone) {
  auto fixture = std::make_unique<ModelServerFixture>(std::make_shared<RecordingModel>());
  ClientGRPC client(NewModelClient(fixture->channel()));
  fixture.reset();
  grpc::Status status;
  Result<std::unique_ptr<Response>> r = client.ExecWithStatus("x", nullptr, &status);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
  // Compared with the status and not with a fixed text, because the wording for a lost connection
  // belongs to gRPC.
  EXPECT_EQ(r.error().message(), status.error_message());
}

// ---------------------------------------------------------------------------------------------
// Plugin::SetLogger.

TEST(PluginTest, LoggerBeforeSetLoggerWritesNothing) {
  Plugin plugin;
  ASSERT_NE(plugin.Logger, nullptr);
  for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    EXPECT_FALSE(plugin.Logger->Enabled(level)) << static_cast<int>(level);
  }
  plugin.Logger->Error("dropped");  // no output, no crash
  // A separate Plugin starts with the same logger object, so the default is shared rather than
  // made per instance.
  EXPECT_EQ(Plugin().Logger, plugin.Logger);  // one shared logger
}

TEST(PluginTest, SetLoggerReplacesTheLogger) {
  Plugin plugin;
  auto first = std::make_shared<testing::RecordingOutput>();
  plugin.SetLogger(first, Level::NoLevel);  // Info and above
  ASSERT_NE(plugin.Logger, nullptr);
  plugin.Logger->Trace("t");
  plugin.Logger->Debug("d");
  plugin.Logger->Info("i");
  plugin.Logger->Warn("w");
  plugin.Logger->Error("e");
  // Five messages were logged and three kept, so index 0 is the Info record and index 2 the Error
  // record.
  ASSERT_EQ(first->Records().size(), 3u);
  EXPECT_NE(first->Records()[0].find("\"@message\":\"i\""), std::string::npos);
  EXPECT_NE(first->Records()[2].find("\"@level\":\"error\""), std::string::npos);

  auto second = std::make_shared<testing::RecordingOutput>();
  plugin.SetLogger(second, Level::Trace);
  plugin.Logger->Trace("t");
  // Still 3: the second SetLogger replaces the first output instead of adding another one beside
  // it.
  EXPECT_EQ(first->Records().size(), 3u);
  EXPECT_EQ(second->Records().size(), 1u);
}

// Empty text must still give a non-null Bytes, so that callers can dereference it without a check.
TEST(MakeResponseTest, HoldsPresentBytesAndTheTag) {
  auto r = MakeResponse("{}", "map");
  ASSERT_NE(r->Bytes, nullptr);
  EXPECT_EQ(*r->Bytes, "{}");
  EXPECT_EQ(r->Type, "map");
  auto empty = MakeResponse("", "string");
  ASSERT_NE(empty->Bytes, nullptr);  // empty, not absent
  EXPECT_EQ(*empty->Bytes, "");
}

// Mixed element types keep their order and values, and an empty initialiser gives a present list,
// which the client would send as "[]" and not as "null".
TEST(MakeArgsTest, PresentListsInOrder) {
  any::List args = MakeArgs({1, 2.5, "x"});
  ASSERT_NE(args, nullptr);
  ASSERT_EQ(args->size(), 3u);
  EXPECT_EQ((*args)[1].as_float64(), 2.5);
  EXPECT_EQ((*args)[2].text(), "x");
  any::List none = MakeArgs({});
  ASSERT_NE(none, nullptr);  // empty, not absent
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace qova::modelcall
