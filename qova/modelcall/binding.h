// A plug-in kind's binding (PluginBinding, GRPCPluginBinding) and the table of kinds
// (PluginTable) that a plug-in hands the serving layer and a host uses to make clients.
#ifndef QOVA_MODELCALL_BINDING_H_
#define QOVA_MODELCALL_BINDING_H_

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <string>

#include "qova/any/error.h"
#include "qova/modelcall/connection_broker.h"
#include "qova/modelcall/model.h"
#include "qova/modelcall/server.h"

namespace qova::modelcall {

class GRPCPluginBinding;

// A binding of one plug-in kind. A binding has a gRPC side when AsGRPC() is not null.
class PluginBinding {
 public:
  virtual ~PluginBinding() = default;
  virtual GRPCPluginBinding* AsGRPC() { return nullptr; }
};

class GRPCPluginBinding : public PluginBinding {
 public:
  GRPCPluginBinding* AsGRPC() override { return this; }
  // Plug-in side: registers the kind's services on `server`.
  virtual Status RegisterOnServer(ConnectionBroker& broker, Server& server) = 0;
  // Host side: the kind's client over a connection to the plug-in.
  virtual Result<std::shared_ptr<Model>> NewClient(ConnectionBroker* broker,
                                                   std::shared_ptr<grpc::Channel> channel) = 0;
};

// Kind name -> binding, in ascending name order.
using PluginTable = std::map<std::string, std::shared_ptr<PluginBinding>>;

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_BINDING_H_
