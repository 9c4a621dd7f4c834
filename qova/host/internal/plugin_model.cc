#include "qova/host/internal/plugin_model.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "qova/host/internal/calls_in_flight.h"

namespace qova::host::internal {
namespace {

// "Received message larger than max (A vs. B)" -> B, or -1.
long long LimitIn(const std::string& message) {
  size_t vs = message.rfind(" vs. ");
  if (vs == std::string::npos) return -1;
  long long limit = -1;
  if (std::sscanf(message.c_str() + vs, " vs. %lld)", &limit) != 1) return -1;
  return limit;
}

}  // namespace

std::optional<Error> MessageLimitError(const std::string& message, int max_message_size,
                                       const std::string& setting) {
  const bool received = message.rfind("Received message larger than max", 0) == 0;
  const bool sent = message.rfind("Sent message larger than max", 0) == 0;
  if (!received && !sent) return std::nullopt;
  const long long limit = LimitIn(message);
  const std::string raise = " (raise " + setting + "): ";
  // This host's own limit, on the request it sends or on the reply it receives. The plug-in's
  // limit on requests is the host's (passed at start), so a request over it fails here first.
  if (max_message_size >= 0 && limit == max_message_size) {
    return Error(std::string(received ? "reply" : "request") +
                 " larger than this host's message size limit of " +
                 std::to_string(max_message_size) + " bytes" + raise + message);
  }
  // Otherwise the plug-in refused the request with a limit of its own: one that does not take
  // the host's from the environment.
  if (received) {
    return Error("request larger than the plugin's message size limit of " + std::to_string(limit) +
                 " bytes (the plugin ignored the limit passed in " +
                 modelcall::kMaxMessageSizeVariable + "; a qova plugin receives up to " + setting +
                 "): " + message);
  }
  return std::nullopt;
}

Result<std::unique_ptr<modelcall::Response>> PluginModel::Exec(const std::string& name,
                                                               any::List args) {
  return Exec(name, std::move(args), modelcall::CallOptions());
}

Result<std::unique_ptr<modelcall::Response>> PluginModel::Exec(
    const std::string& name, any::List args, const modelcall::CallOptions& options) {
  if (state_->Exit()) return EndedError();
  modelcall::CallOptions effective = options;
  if (!effective.timeout) effective.timeout = default_timeout_;
  grpc::Status status(grpc::StatusCode::UNAVAILABLE, "");
  Result<std::unique_ptr<modelcall::Response>> result = [&] {
    CallsInFlight::Scope in_flight(HostCalls());
    return client_ != nullptr
               ? client_->ExecWithStatus(name, std::move(args), &status, effective)
               : modelcall::ExecWithOptions(*inner_, name, std::move(args), effective);
  }();
  if (result.ok()) return result;
  const std::string& message = status.error_message();
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
    if (std::optional<Error> e =
            MessageLimitError(message, max_message_size_, max_message_size_setting_)) {
      return *e;
    }
  }
  // A call that was never sent (OK), that the model answered with its own error (UNKNOWN) or
  // that ran past its deadline says the plug-in is alive: its error goes back at once.
  const bool answered = status.ok() || status.error_code() == grpc::StatusCode::UNKNOWN ||
                        status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
                        status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED;
  if (answered) return result;
  // A dead plug-in's socket fails the call at once; the reaper may need a moment longer.
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait_for(lock, std::chrono::milliseconds(200),
                      [&] { return state_->exit.has_value(); });
  const bool ended =
      state_->exit.has_value() || state_->shutdown_requested || state_->limit != LimitKind::kNone;
  lock.unlock();
  if (ended) return EndedError();
  return result;
}

Error PluginModel::EndedError() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // A limit's stop is told as the limit, also while the group is still being stopped.
  if (state_->limit != LimitKind::kNone) return Error(state_->limit_message);
  if (state_->exit && !state_->exit->limit_message.empty()) {
    return Error(state_->exit->limit_message);
  }
  if (state_->shutdown_requested) {
    return Error(state_->exit
                     ? "plugin was shut down by the host (" + state_->exit->Describe() + ")"
                     : std::string("plugin is being shut down by the host"));
  }
  return Error("plugin exited: " + state_->DescribeExitLocked());
}

}  // namespace qova::host::internal
