#include "qova/modelcall/server_grpc.h"

#include <memory>
#include <string>
#include <utility>

#include "qova/jsontext/json.h"

namespace qova::modelcall {

namespace {

// The model's outcome as the reply of the call; the response bytes stay in their handle.
Result<WireReply> Reply(Result<std::unique_ptr<Response>> result) {
  if (!result.ok()) return result.error();
  if (result.value() == nullptr) return Error("model gave neither a response nor an error");
  Response& response = *result.value();
  WireReply reply;
  reply.response = std::move(response.Bytes);
  reply.type = std::move(response.Type);
  return reply;
}

}  // namespace

Result<WireReply> ServerGRPC::ExecToWire(::proto::Request request) {
  if (Impl == nullptr) return Error("no model to serve the call");
  Result<any::List> args = jsontext::DecodeJSONList(request.payload());
  std::string().swap(*request.mutable_payload());  // the model gets the decoded list instead
  if (!args.ok()) return args.error();
  return Reply(Impl->Exec(request.name(), std::move(args).value()));
}

Result<WireReply> ServerGRPC::ExecWire(WireRequest request) {
  if (Impl == nullptr) return Error("no model to serve the call");
  Result<any::List> args = jsontext::DecodeJSONList(request.payload());
  std::string name(request.name());
  request.Release();  // the model gets the decoded list instead
  if (!args.ok()) return args.error();
  return Reply(Impl->Exec(name, std::move(args).value()));
}

Result<::proto::Response> ServerGRPC::Exec(::proto::Request request) {
  Result<WireReply> wire = ExecToWire(std::move(request));
  if (!wire.ok()) return wire.error();
  ::proto::Response reply;
  if (wire.value().response != nullptr) reply.set_response(*wire.value().response);
  reply.set_type(std::move(wire.value().type));
  return reply;
}

}  // namespace qova::modelcall
