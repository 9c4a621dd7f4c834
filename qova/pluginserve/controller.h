// The controller service ("plugin.GRPCController"): Shutdown ends serving.
//
// Shutdown, like every other way of ending serving (StopServing), runs once on a thread of its
// own (a handler cannot stop the server it runs in: the stop waits for every handler to finish).
// The server goes away at once (no new connections; gRPC's GOAWAY and PING on every connection)
// and cancels every call, the Shutdown call itself included, after the grace given at
// construction, so the caller never receives the reply. During the grace the hook given at
// construction runs (the serving layer hands captured output still in the pipes to open stdio
// streams), and a client that answers the PING gets the final GOAWAY with NO_ERROR.
#ifndef QOVA_PLUGINSERVE_CONTROLLER_H_
#define QOVA_PLUGINSERVE_CONTROLLER_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "grpc_controller.grpc.pb.h"
#include "qova/grpc/server.h"

namespace qova::pluginserve {

class ControllerService final : public ::plugin::GRPCController::CallbackService {
 public:
  // `server` must outlive the service's Shutdown calls. `before_stop` may be empty; it should
  // take no longer than `grace`.
  explicit ControllerService(grpc::Server& server, std::function<void()> before_stop = {},
                             std::chrono::milliseconds grace = {})
      : server_(server), before_stop_(std::move(before_stop)), grace_(grace) {}
  // Waits for a stop that Shutdown started.
  ~ControllerService() override;

  ::grpc::ServerUnaryReactor* Shutdown(::grpc::CallbackServerContext* context,
                                       const ::plugin::Empty* request,
                                       ::plugin::Empty* response) override;

  // Ends serving as Shutdown does, without a call: starts the stop once and returns at once.
  // Any thread.
  void StopServing();

 private:
  grpc::Server& server_;
  std::function<void()> before_stop_;
  const std::chrono::milliseconds grace_;
  std::once_flag stop_once_;
  std::thread stopper_;
};

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_CONTROLLER_H_
