#include "qova/pluginserve/controller.h"

#include <system_error>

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
  StopServing();
  return reactor;
}

void ControllerService::StopServing() {
  std::call_once(stop_once_, [this] {
    stopper_ = std::thread([this] {
      if (grace_.count() == 0) {
        if (before_stop_) before_stop_();
        server_.Stop();
        return;
      }
      // The hook runs while the server is already going away, within the grace.
      std::thread hook;
      if (before_stop_) {
        try {
          hook = std::thread(before_stop_);
        } catch (const std::system_error&) {
          before_stop_();
        }
      }
      server_.Stop(grace_);
      if (hook.joinable()) hook.join();
    });
  });
}

}  // namespace qova::pluginserve
