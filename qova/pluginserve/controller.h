// The controller service ("plugin.GRPCController"): Shutdown ends serving.
//
// Shutdown, like every other way of ending serving (StopServing), runs once on a thread of its
// own (a handler cannot stop the server it runs in: the stop waits for every handler to finish).
// The server goes away at once (no new connections; gRPC's GOAWAY and PING on every connection).
// Then the hook given at construction runs (the serving layer hands captured output still in the
// pipes to open stdio streams), and once it has returned and at least the shortest grace has
// passed, every call still in progress is cancelled, the Shutdown call itself included, so the
// caller never receives the reply. A client that answers the PING within the shortest grace gets
// the final GOAWAY with NO_ERROR. The longest grace bounds the whole stop.
#ifndef QOVA_PLUGINSERVE_CONTROLLER_H_
#define QOVA_PLUGINSERVE_CONTROLLER_H_

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "grpc_controller.grpc.pb.h"
#include "qova/grpc/server.h"

namespace qova::pluginserve {

class ControllerService final : public ::plugin::GRPCController::CallbackService {
 public:
  // `server` must outlive the service's Shutdown calls. `before_stop` may be empty. With both
  // graces zero the stop is immediate (after the hook).
  explicit ControllerService(grpc::Server& server, std::function<void()> before_stop = {},
                             std::chrono::milliseconds shortest_grace = {},
                             std::chrono::milliseconds longest_grace = {})
      : server_(server),
        before_stop_(std::move(before_stop)),
        shortest_grace_(shortest_grace),
        longest_grace_(std::max(shortest_grace, longest_grace)) {}
  // Waits for a stop that Shutdown started.
  ~ControllerService() override;

  ::grpc::ServerUnaryReactor* Shutdown(::grpc::CallbackServerContext* context,
                                       const ::plugin::Empty* request,
                                       ::plugin::Empty* response) override;

  // Ends serving as Shutdown does, without a call: starts the stop once and returns at once.
  // Any thread.
  void StopServing();
  // Waits until a stop that has begun is done with the server (at once when none has begun; a
  // stop asked for later does nothing). Call before the server is destroyed. One thread.
  void WaitStopped();

 private:
  grpc::Server& server_;
  std::function<void()> before_stop_;
  const std::chrono::milliseconds shortest_grace_;
  const std::chrono::milliseconds longest_grace_;
  std::once_flag stop_once_;
  std::thread stopper_;
};

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_CONTROLLER_H_
