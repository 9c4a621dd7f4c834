// The plug-in kind "model": its binding, its handshake settings and the host's table of kinds.
//
// Plug-in side: ModelGRPCPlugin::RegisterOnServer puts "proto.Model" on the server, served by a
// ServerGRPC (server_grpc.h) that decodes each call's payload and calls the binding's Model.
// Host side: ModelGRPCPlugin::NewClient gives a ClientGRPC (client_grpc.h), itself a Model, that
// encodes the arguments and makes the call over the host's connection. Errors pass through both
// adapters unchanged. This header includes both adapters' headers, for callers of either.
#ifndef QOVA_MODELCALL_GRPC_H_
#define QOVA_MODELCALL_GRPC_H_

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "qova/any/error.h"
#include "qova/any/variant.h"
#include "qova/modelcall/client_grpc.h"
#include "qova/modelcall/plugin.h"
#include "qova/modelcall/server.h"
#include "qova/modelcall/server_grpc.h"

namespace qova::modelcall {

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
                                           std::shared_ptr<grpc::Channel> channel) override;

  // The framework's other protocol (stream RPC over a multiplexed connection) is not offered:
  // both operations fail and do nothing else.
  Status NetRPCServer();
  Status NetRPCClient();

  // The model served on the plug-in side; null in a binding that only a host uses.
  std::shared_ptr<Model> Impl;
};

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_GRPC_H_
