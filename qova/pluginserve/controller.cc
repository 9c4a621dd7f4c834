#include "qova/pluginserve/controller.h"

namespace qova::pluginserve {

namespace {

// Holds the Shutdown call open until the server's stop cancels it; the reply is never sent.
class ShutdownReactor final : public ::grpc::ServerUnaryReactor {
 public:
  void OnCancel() override { Finish(::grpc::Status::CANCELLED); }
  void OnDone() override { delete this; }
};

}  // namespace

ControllerService::~ControllerService() {
  if (stopper_.joinable()) stopper_.join();
}

::grpc::ServerUnaryReactor* ControllerService::Shutdown(::grpc::CallbackServerContext* /*context*/,
                                                        const ::plugin::Empty* /*request*/,
                                                        ::plugin::Empty* /*response*/) {
  auto* reactor = new ShutdownReactor();
  std::call_once(stop_once_, [this] { stopper_ = std::thread([this] { server_.Stop(); }); });
  return reactor;
}

}  // namespace qova::pluginserve
