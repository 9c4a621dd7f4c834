/*
 * Answers health queries from a status table that is filled once, in the constructor, and only
 * read afterwards. Check looks the name up and finishes its call at once. Watch hands the call to
 * a WatchReactor, which lives on its own until gRPC reports the call done.
 */
#include "qova/pluginserve/internal/health.h"

#include <mutex>

namespace qova::pluginserve {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

HealthService::HealthService() {
  statuses_[""] = HealthCheckResponse::SERVING;
  statuses_["plugin"] = HealthCheckResponse::SERVING;
}

grpc::ServerUnaryReactor* HealthService::Check(grpc::CallbackServerContext* context,
                                               const HealthCheckRequest* request,
                                               HealthCheckResponse* response) {
  auto* reactor = context->DefaultReactor();
  // An exact, case-sensitive lookup; find, unlike operator[], adds no entry.
  auto it = statuses_.find(request->service());
  if (it == statuses_.end()) {
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
  } else {
    response->set_status(it->second);
    reactor->Finish(grpc::Status::OK);
  }
  return reactor;
}

namespace {

// Sends one status and then waits for cancellation: the statuses never change, so there is
// nothing more to send.
class WatchReactor final : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  explicit WatchReactor(HealthCheckResponse::ServingStatus status) {
    response_.set_status(status);
    // The write is asynchronous, so the message is a member that outlives the constructor.
    StartWrite(&response_);
  }

  void OnWriteDone(bool ok) override {
    // A failed write means the call is over; OnCancel finishes it.
    (void)ok;
  }
  void OnCancel() override { FinishOnce(grpc::Status::CANCELLED); }
  // The last callback for a call, so nothing touches the reactor afterwards.
  void OnDone() override { delete this; }

 private:
  void FinishOnce(grpc::Status status) {
    // A call may be finished only once.
    std::call_once(finished_, [&] { Finish(std::move(status)); });
  }

  HealthCheckResponse response_;
  std::once_flag finished_;
};

}  // namespace

grpc::ServerWriteReactor<HealthCheckResponse>* HealthService::Watch(
    grpc::CallbackServerContext* /*context*/, const HealthCheckRequest* request) {
  auto it = statuses_.find(request->service());
  // Not leaked: the reactor deletes itself in OnDone.
  return new WatchReactor(it == statuses_.end() ? HealthCheckResponse::SERVICE_UNKNOWN
                                                : it->second);
}

}  // namespace qova::pluginserve
