// The controller service ("plugin.GRPCController"): Shutdown ends serving.
//
// Shutdown, like every other way of ending serving (StopServing), runs once on a thread of its
// own (a handler cannot stop the server it runs in: the stop waits for every handler to finish).
// The server goes away at once (the listener closes, no new connections, gRPC's GOAWAY on every
// connection). Then the hook given at construction runs (the serving layer hands captured output
// still in the pipes to open stdio streams), and as soon as it returns every call still in
// progress is cancelled, the Shutdown call itself included, so the caller never receives the
// reply: a host sees its Shutdown and its open streams end with UNAVAILABLE, CANCELLED or
// INTERNAL, depending on its gRPC implementation and on which frame it reads first. The
// longest grace bounds the whole stop, hook included.
#ifndef QOVA_PLUGINSERVE_INTERNAL_CONTROLLER_H_
#define QOVA_PLUGINSERVE_INTERNAL_CONTROLLER_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "grpc_controller.grpc.pb.h"
#include "qova/modelcall/server.h"

namespace qova::pluginserve {

class ControllerService final : public ::plugin::GRPCController::CallbackService {
 public:
  // `server` must outlive the service's Shutdown calls. `before_stop` may be empty. With a zero
  // grace the hook runs first and the stop is immediate after it.
  explicit ControllerService(modelcall::Server& server, std::function<void()> before_stop = {},
                             std::chrono::milliseconds longest_grace = {})
      : server_(server), before_stop_(std::move(before_stop)), longest_grace_(longest_grace) {}
  // Waits for a stop that Shutdown started.
  ~ControllerService() override;

  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* context,
                                     const ::plugin::Empty* request,
                                     ::plugin::Empty* response) override;

  // Ends serving as Shutdown does, without a call: starts the stop once and returns at once.
  // Any thread.
  void StopServing();
  // Waits until a stop that has begun is done with the server (at once when none has begun; a
  // stop asked for later does nothing). Call before the server is destroyed. One thread.
  void WaitStopped();

 private:
  modelcall::Server& server_;
  std::function<void()> before_stop_;
  const std::chrono::milliseconds longest_grace_;
  std::once_flag stop_once_;
  std::thread stopper_;
};

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_INTERNAL_CONTROLLER_H_
