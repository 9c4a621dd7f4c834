// The host's adapter of the kind "model": ClientGRPC, a Model over the client stub, and the
// options of a host-side call.
#ifndef QOVA_MODELCALL_CLIENT_GRPC_H_
#define QOVA_MODELCALL_CLIENT_GRPC_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qova/any/error.h"
#include "qova/any/variant.h"
#include "qova/modelcall/model_client.h"
#include "qova/modelcall/plugin.h"

namespace qova::modelcall {

// Options of one host-side call, the same for a plug-in process's model and for a pool:
// `model->Exec(name, args, {.timeout = 500ms})`, or modelcall::ExecWithOptions for a plain Model.
struct CallOptions {
  // How long the call may take, from when it is made. Past it the call fails with
  // DEADLINE_EXCEEDED and the plug-in sees the call cancelled. Unset: the model's default
  // (none unless set); zero or less: no deadline.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  // The call may be made again when the process it went to ended under it: a pool then tries it
  // on another process (qova/host/pool.h). A single process's model ignores it.
  bool repeatable = false;
};

// The message of a call that failed because its deadline of `timeout` passed.
std::string DeadlineExceededMessage(std::chrono::milliseconds timeout);

// A Model whose calls also take CallOptions (the host side's models). Exec(name, args) uses the
// model's default options.
class ModelWithOptions : public Model {
 public:
  using Model::Exec;
  virtual Result<std::unique_ptr<Response>> Exec(const std::string& name, any::List args,
                                                 const CallOptions& options) = 0;
};

// `model`'s Exec with `options` when it takes options. Any other model is called as it is when
// `options` asks for nothing, and otherwise fails without a call.
Result<std::unique_ptr<Response>> ExecWithOptions(Model& model, const std::string& name,
                                                  any::List args, const CallOptions& options);

// The host-side adapter: a Model whose Exec is a call of "/proto.Model/Exec". Thread-safe.
class ClientGRPC : public ModelWithOptions {
 public:
  // `defaults` apply to calls that leave an option unset.
  explicit ClientGRPC(std::shared_ptr<ModelClient> client, CallOptions defaults = {})
      : client_(std::move(client)), defaults_(defaults) {}

  // Encodes `args` (absent: `null`) and makes the call, with the default options. A failed call
  // gives an error whose message is the gRPC status message, unchanged, except for a call past
  // its deadline (DeadlineExceededMessage).
  Result<std::unique_ptr<Response>> Exec(const std::string& name, any::List args) override;
  Result<std::unique_ptr<Response>> Exec(const std::string& name, any::List args,
                                         const CallOptions& options) override;

  // Exec that also hands back the call's gRPC status (OK when the call was not made because
  // the arguments could not be encoded), for callers that tell failures apart by code.
  Result<std::unique_ptr<Response>> ExecWithStatus(const std::string& name, any::List args,
                                                   grpc::Status* status,
                                                   const CallOptions& options = {});

  const CallOptions& defaults() const { return defaults_; }

 private:
  std::shared_ptr<ModelClient> client_;
  const CallOptions defaults_;
};

// A ClientGRPC over `channel`. It keeps gRPC's library alive for the rest of the process, so that
// releasing the channel later does not tear it down.
std::shared_ptr<ClientGRPC> NewClientGRPC(std::shared_ptr<grpc::Channel> channel);

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_CLIENT_GRPC_H_
