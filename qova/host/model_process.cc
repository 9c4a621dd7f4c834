/*
 * Start launches a plug-in process and then fetches its model, and both Exec overloads forward to
 * that model, so a ModelProcess exists only once both steps have succeeded.
 */
#include "qova/host/model_process.h"

#include <utility>

namespace qova::host {

Result<std::unique_ptr<ModelProcess>> ModelProcess::Start(LaunchOptions options,
                                                          std::stop_token stop) {
  Result<std::unique_ptr<PluginProcess>> started =
      PluginProcess::Start(std::move(options), std::move(stop));
  if (!started.ok()) return started.error();
  Result<std::shared_ptr<modelcall::ModelWithOptions>> model =
      started.value()->DispenseWithOptions(modelcall::kModelPluginKind);
  // The process is already running here, so it is shut down first; the outcome of that shutdown is
  // dropped and the caller gets the model's error.
  if (!model.ok()) {
    (void)started.value()->Shutdown();
    return model.error();
  }
  return std::unique_ptr<ModelProcess>(
      new ModelProcess(std::move(started.value()), std::move(model.value())));
}

Result<std::unique_ptr<modelcall::Response>> ModelProcess::Exec(const std::string& name,
                                                                any::List args) {
  return model_->Exec(name, std::move(args));
}

Result<std::unique_ptr<modelcall::Response>> ModelProcess::Exec(
    const std::string& name, any::List args, const modelcall::CallOptions& options) {
  return model_->Exec(name, std::move(args), options);
}

}  // namespace qova::host
