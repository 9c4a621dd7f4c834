// Serve: runs a Model as this process's "model" plug-in; ServeMain: the whole `main` of a
// model plug-in.
//
// The serving layer's entry for a model plug-in: it ties the model binding (qova/modelcall) to
// ServePlugins (serve_plugins.h).
#ifndef QOVA_PLUGINSERVE_SERVE_H_
#define QOVA_PLUGINSERVE_SERVE_H_

#include <memory>
#include <type_traits>
#include <utility>

#include "qova/logging/logger.h"
#include "qova/modelcall/library_logging.h"
#include "qova/modelcall/plugin.h"

namespace qova::pluginserve {

// Serves `model` under the kind "model" with the shared handshake settings and the default
// server factory; returns when the serving layer returns (see pluginserve::ServePlugins).
void Serve(std::shared_ptr<modelcall::Model> model);

// Serve, then leaves the process with status 0 after flushing the C streams, without running
// static destructors (gRPC's threads may still be running).
[[noreturn]] void ServeAndExit(std::shared_ptr<modelcall::Model> model);

// A model plug-in's whole `main`:
//
//   int main() {
//     qova::pluginserve::ServeMain(std::make_shared<MyModel>(), qova::modelcall::Level::Info);
//   }
//
// Silences gRPC's and protobuf's own printing (standard error carries only JSON records), gives
// a model that is also a modelcall::Plugin its logger (at `level`, writing to `output`; null means
// standard error), serves it until the host ends serving, and exits (ServeAndExit).
template <class M>
[[noreturn]] void ServeMain(std::shared_ptr<M> model,
                            modelcall::Level level = modelcall::Level::Info,
                            std::shared_ptr<logging::Output> output = nullptr) {
  static_assert(std::is_base_of_v<modelcall::Model, M>,
                "ServeMain serves a qova::modelcall::Model");
  modelcall::SilenceLibraryLogging();
  if constexpr (std::is_base_of_v<modelcall::Plugin, M>) model->SetLogger(std::move(output), level);
  ServeAndExit(std::move(model));
}

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_SERVE_H_
