// The Model a PluginProcess dispenses: the kind's client, with errors that name their cause.
//
// Internal to the launcher.
#ifndef QOVA_HOST_INTERNAL_PLUGIN_MODEL_H_
#define QOVA_HOST_INTERNAL_PLUGIN_MODEL_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "qova/host/internal/process_state.h"
#include "qova/modelcall/client_grpc.h"

namespace qova::host::internal {

// A call through it fails with the cause when the plug-in has ended ("plugin exited: ..." with
// its likely cause, or "plugin was shut down by the host (...)"), when the host's Shutdown ended
// it, when a reply is larger than the host's limit, or when its deadline passed.
// The error for a call refused by a message size limit (RESOURCE_EXHAUSTED with `message`),
// naming whose limit it is and `setting` as the way to raise it, for a host whose limit is
// `max_message_size`; nothing when `message` is not gRPC's limit text.
std::optional<Error> MessageLimitError(const std::string& message, int max_message_size,
                                       const std::string& setting);

class PluginModel : public modelcall::ModelWithOptions {
 public:
  // Over the model kind's own client: its calls report their gRPC status, which tells a
  // message size limit and a dead plug-in apart.
  PluginModel(std::shared_ptr<modelcall::ClientGRPC> client, std::shared_ptr<ProcessState> state,
              std::chrono::milliseconds default_timeout, int max_message_size,
              std::string max_message_size_setting)
      : PluginModel(std::shared_ptr<modelcall::Model>(client), std::move(state), default_timeout,
                    max_message_size, std::move(max_message_size_setting)) {
    client_ = std::move(client);
  }
  // Over another kind's client, called through modelcall::ExecWithOptions.
  PluginModel(std::shared_ptr<modelcall::Model> inner, std::shared_ptr<ProcessState> state,
              std::chrono::milliseconds default_timeout, int max_message_size,
              std::string max_message_size_setting)
      : inner_(std::move(inner)),
        state_(std::move(state)),
        default_timeout_(default_timeout),
        max_message_size_(max_message_size),
        max_message_size_setting_(std::move(max_message_size_setting)) {}

  Result<std::unique_ptr<modelcall::Response>> Exec(const std::string& name,
                                                    any::List args) override;
  Result<std::unique_ptr<modelcall::Response>> Exec(const std::string& name, any::List args,
                                                    const modelcall::CallOptions& options) override;

 private:
  Error EndedError() const;

  std::shared_ptr<modelcall::Model> inner_;
  std::shared_ptr<modelcall::ClientGRPC>
      client_;  // inner_ itself, when it is the model kind's client
  std::shared_ptr<ProcessState> state_;
  const std::chrono::milliseconds default_timeout_;
  const int max_message_size_;
  const std::string max_message_size_setting_;
};

}  // namespace qova::host::internal

#endif  // QOVA_HOST_INTERNAL_PLUGIN_MODEL_H_
