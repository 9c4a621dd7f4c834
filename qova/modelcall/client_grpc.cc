/*
 * Turns a host-side model call into one blocking call of the gRPC stub. Both Exec overloads end in
 * ExecWithStatus, which encodes the arguments as JSON, works out the deadline, makes the call and
 * moves the reply into a Response. The context, request and reply are made anew for each call, so
 * concurrent calls share just the stub and the constant defaults.
 */
#include "qova/modelcall/client_grpc.h"

#include <memory>
#include <string>
#include <utility>

#include "qova/jsontext/json.h"
#include "qova/modelcall/library_lifetime.h"

namespace qova::modelcall {

std::string DeadlineExceededMessage(std::chrono::milliseconds timeout) {
  return "deadline exceeded: no reply within the call's time-out of " +
         std::to_string(timeout.count()) + " ms";
}

Result<std::unique_ptr<Response>> ExecWithOptions(Model& model, const std::string& name,
                                                  any::List args, const CallOptions& options) {
  if (auto* with_options = dynamic_cast<ModelWithOptions*>(&model)) {
    return with_options->Exec(name, std::move(args), options);
  }
  // Any set time-out is refused, even one of zero; `repeatable` alone is let through and has no
  // effect here.
  if (options.timeout) return Error("this model takes no call options (a time-out was given)");
  return model.Exec(name, std::move(args));
}

Result<std::unique_ptr<Response>> ClientGRPC::Exec(const std::string& name, any::List args) {
  return ExecWithStatus(name, std::move(args), nullptr);
}

Result<std::unique_ptr<Response>> ClientGRPC::Exec(const std::string& name, any::List args,
                                                   const CallOptions& options) {
  return ExecWithStatus(name, std::move(args), nullptr, options);
}

Result<std::unique_ptr<Response>> ClientGRPC::ExecWithStatus(const std::string& name,
                                                             any::List args, grpc::Status* status,
                                                             const CallOptions& options) {
  // Set before encoding, so that the early return below does not leave an older status with the
  // caller.
  if (status != nullptr) *status = grpc::Status::OK;
  Result<std::string> payload = jsontext::EncodeJSON(any::Variant::FromList(std::move(args)));
  if (!payload.ok()) return payload.error();
  ::proto::Request request;
  request.set_name(name);
  request.set_payload(std::move(payload).value());
  grpc::ClientContext context;
  // The call's own option wins over the default: with a default of 500 ms, an option of 0 gives a
  // call without a deadline.
  const std::chrono::milliseconds timeout =
      options.timeout.value_or(defaults_.timeout.value_or(std::chrono::milliseconds(0)));
  if (timeout.count() > 0) context.set_deadline(std::chrono::system_clock::now() + timeout);
  ::proto::Response reply;
  grpc::Status call = client_->Exec(&context, request, &reply);
  if (status != nullptr) *status = call;
  if (!call.ok()) {
    // Without a deadline set here, this code came from elsewhere, so its own message is kept.
    if (call.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && timeout.count() > 0) {
      return Error(DeadlineExceededMessage(timeout));
    }
    return Error(call.error_message());
  }
  auto response = std::make_unique<Response>();
  response->Bytes = qova::any::MakeBytes(std::move(*reply.mutable_response()));
  response->Type = std::move(*reply.mutable_type());
  return response;
}

std::shared_ptr<ClientGRPC> NewClientGRPC(std::shared_ptr<grpc::Channel> channel) {
  HoldLibraryForProcess();  // releasing the channel later must not tear gRPC down
  return std::make_shared<ClientGRPC>(NewModelClient(std::move(channel)));
}

}  // namespace qova::modelcall
