// Serve: runs a Model as this process's "model" plug-in.
//
// Lives apart from qova/grpc because it ties the model binding to the serving layer, which itself
// builds on qova/grpc: qova_grpc <- qova_pluginserve <- qova_serve.
#ifndef QOVA_SERVE_SERVE_H_
#define QOVA_SERVE_SERVE_H_

#include <memory>

#include "qova/grpc/plugin.h"

namespace qova::serve {

// Serves `model` under the kind "model" with the shared handshake settings and the default
// server factory; returns when the serving layer returns (see pluginserve::ServePlugins).
void Serve(std::shared_ptr<grpc::Model> model);

}  // namespace qova::serve

#endif  // QOVA_SERVE_SERVE_H_
