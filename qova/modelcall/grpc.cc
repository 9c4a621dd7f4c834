/*
 * Ties the kind "model" to its two adapters: registering puts a ServerGRPC over the binding's
 * model on a server, and a new client is a ClientGRPC over the given channel.
 */
#include "qova/modelcall/grpc.h"

#include <memory>
#include <string>
#include <utility>

namespace qova::modelcall {

const PluginTable& PluginMap() {
  // Never deleted, so references to the table stay valid even while static objects are destroyed
  // at exit.
  static const auto* table =
      new PluginTable{{kModelPluginKind, std::make_shared<ModelGRPCPlugin>()}};
  return *table;
}

Status ModelGRPCPlugin::RegisterOnServer(ConnectionBroker& /*broker*/, Server& server) {
  // A null Impl is not refused here; each call then fails instead.
  RegisterModelServer(server, std::make_shared<ServerGRPC>(Impl));
  return Status::Ok();
}

Result<std::shared_ptr<Model>> ModelGRPCPlugin::NewClient(ConnectionBroker* /*broker*/,
                                                          std::shared_ptr<grpc::Channel> channel) {
  return std::shared_ptr<Model>(NewClientGRPC(std::move(channel)));
}

Status ModelGRPCPlugin::NetRPCServer() {
  return Error("the model plugin does not support the netrpc protocol");
}

Status ModelGRPCPlugin::NetRPCClient() {
  return Error("the model plugin does not support the netrpc protocol");
}

}  // namespace qova::modelcall
