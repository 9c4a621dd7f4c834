// The plug-in kind "model" on both sides of the wire.
//
// Plug-in side: ModelGRPCPlugin::RegisterOnServer puts "proto.Model" on the server, served by a
// ServerGRPC that decodes each call's payload and calls the binding's Model. Host side:
// ModelGRPCPlugin::NewClient gives a ClientGRPC, itself a Model, that encodes the arguments and
// makes the call over the host's connection. Errors pass through both adapters unchanged.
#ifndef QOVA_GRPC_GRPC_H_
#define QOVA_GRPC_GRPC_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "qova/any/error.h"
#include "qova/any/variant.h"
#include "qova/grpc/model_service.h"
#include "qova/grpc/plugin.h"
#include "qova/grpc/server.h"

namespace qova::grpc {

// The kind name under which a model is offered.
inline constexpr char kModelPluginKind[] = "model";

// The handshake settings shared by every host and every model plug-in.
inline const HandshakeSettings Handshake{1, "QOVA_MODEL_PLUGIN", "qova-model-1"};

// The host's table of plug-in kinds: "model" -> a ModelGRPCPlugin without a model. Made once,
// never changed.
const PluginTable& PluginMap();

// The binding of the kind "model". It serves gRPC only.
class ModelGRPCPlugin : public GRPCPluginBinding {
 public:
  ModelGRPCPlugin() = default;
  explicit ModelGRPCPlugin(std::shared_ptr<Model> impl) : Impl(std::move(impl)) {}

  // Registers "proto.Model" on `server`, served by a ServerGRPC over Impl. Ignores the broker;
  // never fails.
  Status RegisterOnServer(ConnectionBroker& broker, Server& server) override;
  // A ClientGRPC over `channel`. Ignores the broker; never fails.
  Result<std::shared_ptr<Model>> NewClient(ConnectionBroker* broker,
                                           std::shared_ptr<::grpc::Channel> channel) override;

  // The framework's other protocol (stream RPC over a multiplexed connection) is not offered:
  // both operations fail and do nothing else.
  Status NetRPCServer();
  Status NetRPCClient();

  // The model served on the plug-in side; null in a binding that only a host uses.
  std::shared_ptr<Model> Impl;
};

// The plug-in-side adapter: one incoming call -> one call of Impl's Exec, on the calling thread.
class ServerGRPC : public ModelServer {
 public:
  ServerGRPC() = default;
  explicit ServerGRPC(std::shared_ptr<Model> impl) : Impl(std::move(impl)) {}

  // Decodes the payload (`null` gives an absent list; an array its elements) and calls Impl.
  // A payload that does not decode, and the model's error, are returned unchanged; the model
  // is not called for the first. No model, or a model that gives neither a response nor an
  // error, is an error of the call. The payload is released once it has been decoded, before
  // the model runs.
  Result<::proto::Response> Exec(::proto::Request request) override;

  std::shared_ptr<Model> Impl;
};

// Options of one host-side call, the same for a plug-in process's model and for a pool:
// `model->Exec(name, args, {.timeout = 500ms})`, or grpc::ExecWithOptions for a plain Model.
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
                                                   ::grpc::Status* status,
                                                   const CallOptions& options = {});

  const CallOptions& defaults() const { return defaults_; }

 private:
  std::shared_ptr<ModelClient> client_;
  const CallOptions defaults_;
};

}  // namespace qova::grpc

#endif  // QOVA_GRPC_GRPC_H_
