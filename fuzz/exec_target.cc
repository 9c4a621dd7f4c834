// A raw "/proto.Model/Exec" request body through the plug-in's call path: the request decoder,
// ServerGRPC and the echo model, then the reply through the response encoder and Map.
#include <google/protobuf/stubs/logging.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/plugins/user/user.h"
#include "fuzz/fuzz_targets.h"
#include "model.pb.h"
#include "qova/any/error.h"
#include "qova/any/variant.h"
#include "qova/jsontext/json.h"
#include "qova/jsontext/utf8.h"
#include "qova/logging/logger.h"
#include "qova/maps/strany.h"
#include "qova/modelcall/grpc.h"
#include "qova/modelcall/model_service.h"
#include "qova/modelcall/plugin.h"
#include "qova/modelcall/response.h"
#include "qova/testing/recording_output.h"

namespace qova::fuzz {

namespace {

using any::Variant;

struct Plugin {
  Plugin() : output(std::make_shared<testing::RecordingOutput>()), model(std::make_shared<user::User>()) {
    // protobuf complains on standard error about every text field that is not UTF-8; the
    // target checks those cases itself.
    google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
    model->SetLogger(output, modelcall::Level::Trace);
    server = std::make_shared<modelcall::ServerGRPC>(model);
  }
  std::shared_ptr<testing::RecordingOutput> output;
  std::shared_ptr<user::User> model;
  std::shared_ptr<modelcall::ServerGRPC> server;
};

Plugin& TheServer() {
  static auto* plugin = new Plugin;  // lives as long as the process, like the real one
  return *plugin;
}

}  // namespace

void ExecOne(std::string_view body) {
  Plugin& plugin = TheServer();

  ::proto::Request request;
  Status decoded = modelcall::DecodeRequest(body, &request);
  ::proto::Request by_protobuf;
  const bool protobuf_reads =
      by_protobuf.ParseFromArray(body.data(), static_cast<int>(body.size()));
  if (!decoded.ok()) {
    const std::string& reason = decoded.error().message();
    Check(reason == modelcall::kInvalidUTF8 || reason == modelcall::kInvalidWireFormat,
          "the request decoder gave an unexpected reason: " + reason);
    // protobuf is laxer than the contract in places (field numbers beyond 2^29, say), so a
    // refusal is not compared with it.
    return;
  }
  Check(protobuf_reads, "the request decoder accepts wire data that protobuf refuses");
  Check(request.name() == by_protobuf.name() && request.payload() == by_protobuf.payload(),
        "the request decoder and protobuf read different fields");
  Check(jsontext::internal::IsValidUTF8(request.name()), "a request with a name that is not UTF-8 decoded");

  // What the server adapter must do with the payload.
  Result<any::List> args = jsontext::DecodeJSONList(request.payload());
  plugin.output->Clear();  // one run's records only, so the target's memory stays flat
  Result<::proto::Response> reply = plugin.server->Exec(request);
  const std::size_t records = plugin.output->Count();

  if (!args.ok()) {
    Check(!reply.ok() && reply.error().message() == args.error().message(),
          "ServerGRPC does not pass the decoder's error on: " + args.error().message());
    Check(records == 0, "the model was called for a payload that does not decode");
    return;
  }
  Check(reply.ok(), "the echo model failed: " + (reply.ok() ? "" : reply.error().message()));
  Check(records == 1, "the model wrote " + std::to_string(records) + " records for one call");
  Check(plugin.output->Last().find("\"message from user.Exec\"") != std::string::npos,
        "the model's record is not \"message from user.Exec\"");

  // The echo, byte for byte.
  Result<std::string> args_text = jsontext::EncodeJSON(Variant::FromList(args.value()));
  Check(args_text.ok(), "a decoded payload does not encode");
  std::string want = "{\"args\":" + args_text.value() + ",\"name\":";
  jsontext::AppendJSONString(request.name(), &want);
  want += "}";
  Check(reply.value().type() == "map", "the echo's type is " + reply.value().type());
  Check(reply.value().response() == want, "the echo is " + reply.value().response().substr(0, 200));

  // The reply as it goes on the wire, and as a host reads it.
  Result<std::string> wire = modelcall::EncodeResponse(reply.value());
  Check(wire.ok(), "the reply does not encode");
  ::proto::Response back;
  Check(back.ParseFromString(wire.value()) && back.response() == want && back.type() == "map",
        "the encoded reply does not read back");
  modelcall::Response host{qova::any::MakeBytes(back.response()), back.type()};
  Result<maps::MapStrAny> map = modelcall::Map(host);
  Check(map.ok() && map.value().Len() == 2, "the host cannot read the echo as a map");
  const Variant name = map.value().Get("name");
  Check(name.kind() == any::Kind::kText && name.text() == request.name(),
        "the echoed name differs from the request's");

  Variant read = map.value().ToVariant();
  map.value() = maps::MapStrAny();
  read = Variant();
  args.value() = nullptr;
}

}  // namespace qova::fuzz
