#include "qova/modelcall/server_grpc.h"

#include <memory>
#include <string>
#include <utility>

#include "qova/jsontext/json.h"

namespace qova::modelcall {

namespace {

// The model's outcome as the reply of the call.
Result<::proto::Response> Reply(const Result<std::unique_ptr<Response>>& result) {
  if (!result.ok()) return result.error();
  if (result.value() == nullptr) return Error("model gave neither a response nor an error");
  const Response& response = *result.value();
  ::proto::Response reply;
  if (response.Bytes != nullptr) reply.set_response(*response.Bytes);
  reply.set_type(response.Type);
  return reply;
}

}  // namespace

Result<::proto::Response> ServerGRPC::Exec(::proto::Request request) {
  if (Impl == nullptr) return Error("no model to serve the call");
  Result<any::List> args = jsontext::DecodeJSONList(request.payload());
  std::string().swap(*request.mutable_payload());  // the model gets the decoded list instead
  if (!args.ok()) return args.error();
  return Reply(Impl->Exec(request.name(), std::move(args).value()));
}

}  // namespace qova::modelcall
