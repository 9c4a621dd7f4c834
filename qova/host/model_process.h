// A plug-in's process and its model in one object: the common case of a host in one step.
//
//   qova::host::LaunchOptions options;
//   options.path = "./kv_plugin";
//   auto kv = qova::host::ModelProcess::Start(options);
//   if (!kv.ok()) return fail(kv.error());
//   auto r = kv.value()->Exec("get", qova::modelcall::MakeArgs({"k"}), {.timeout = 500ms});
//
// Start is PluginProcess::Start followed by Dispense("model"); calls go to that model, with its
// errors (a plug-in that ended says how), and take the same CallOptions as a Pool's. Shutdown,
// or the destructor, stops the plug-in as PluginProcess::Shutdown does.
//
// Thread-safety: as PluginProcess and its model: every method from any thread.
#ifndef QOVA_HOST_MODEL_PROCESS_H_
#define QOVA_HOST_MODEL_PROCESS_H_

#include <memory>
#include <stop_token>
#include <string>

#include "qova/any/error.h"
#include "qova/host/launcher.h"
#include "qova/modelcall/grpc.h"

namespace qova::host {

class ModelProcess : public modelcall::ModelWithOptions {
 public:
  // Starts the plug-in and dispenses its model; on failure nothing is left running.
  static Result<std::unique_ptr<ModelProcess>> Start(LaunchOptions options,
                                                     std::stop_token stop = {});

  Result<std::unique_ptr<modelcall::Response>> Exec(const std::string& name,
                                                    any::List args) override;
  Result<std::unique_ptr<modelcall::Response>> Exec(const std::string& name, any::List args,
                                                    const modelcall::CallOptions& options) override;

  // Stops the plug-in and tells how it ended (PluginProcess::Shutdown).
  Result<ExitInfo> Shutdown() { return process_->Shutdown(); }
  // The process, for what the model does not cover (its pid, Signal, StderrTail, ...).
  PluginProcess& process() const { return *process_; }

 private:
  ModelProcess(std::unique_ptr<PluginProcess> process,
               std::shared_ptr<modelcall::ModelWithOptions> model)
      : process_(std::move(process)), model_(std::move(model)) {}

  std::unique_ptr<PluginProcess> process_;
  std::shared_ptr<modelcall::ModelWithOptions> model_;
};

}  // namespace qova::host

#endif  // QOVA_HOST_MODEL_PROCESS_H_
