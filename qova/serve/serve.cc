/*
 * Wraps a model in its gRPC binding, registers that as "model" with the shared handshake and
 * default server factory, and blocks in ServePlugins until it returns.
 */
#include "qova/serve/serve.h"

#include <utility>

#include "qova/grpc/grpc.h"
#include "qova/pluginserve/serve_plugins.h"

namespace qova::serve {

void Serve(std::shared_ptr<grpc::Model> model) {
  auto binding = std::make_shared<grpc::ModelGRPCPlugin>();
  binding->Impl = std::move(model);
  pluginserve::ServeSettings settings;
  settings.Handshake = grpc::Handshake;
  settings.Plugins["model"] = std::move(binding);
  settings.GRPCServer = &pluginserve::DefaultServerFactory;
  pluginserve::ServePlugins(settings);
}

}  // namespace qova::serve
