// The controller service ("plugin.GRPCController"): Shutdown stops the plug-in's gRPC server.
//
// Shutdown stops the server at once, not gracefully, from a thread of its own (a handler cannot
// stop the server it runs in: the stop waits for every handler to finish). The stop closes
// every connection and cancels every call, the Shutdown call itself included, so the caller
// never receives the reply.
#ifndef QOVA_PLUGINSERVE_CONTROLLER_H_
#define QOVA_PLUGINSERVE_CONTROLLER_H_

#include <mutex>
#include <thread>

#include "grpc_controller.grpc.pb.h"
#include "qova/grpc/server.h"

namespace qova::pluginserve {

class ControllerService final : public ::plugin::GRPCController::CallbackService {
 public:
  // `server` must outlive the service's Shutdown calls.
  explicit ControllerService(grpc::Server& server) : server_(server) {}
  // Waits for a stop that Shutdown started.
  ~ControllerService() override;

  ::grpc::ServerUnaryReactor* Shutdown(::grpc::CallbackServerContext* context,
                                       const ::plugin::Empty* request,
                                       ::plugin::Empty* response) override;

 private:
  grpc::Server& server_;
  std::once_flag stop_once_;
  std::thread stopper_;
};

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_CONTROLLER_H_
