#include "qova/pluginserve/internal/controller.h"

#include <system_error>

namespace qova::pluginserve {

namespace {

// Holds the Shutdown call open until the server's stop cancels it; the reply is never sent.
class ShutdownReactor final : public grpc::ServerUnaryReactor {
 public:
  void OnCancel() override { Finish(grpc::Status::CANCELLED); }
  void OnDone() override { delete this; }
};

}  // namespace

ControllerService::~ControllerService() {
  if (stopper_.joinable()) stopper_.join();
}

grpc::ServerUnaryReactor* ControllerService::Shutdown(grpc::CallbackServerContext* /*context*/,
                                                      const ::plugin::Empty* /*request*/,
                                                      ::plugin::Empty* /*response*/) {
  auto* reactor = new ShutdownReactor();
  StopServing();
  return reactor;
}

void ControllerService::StopServing() {
  std::call_once(stop_once_, [this] {
    stopper_ = std::thread([this] {
      if (longest_grace_.count() == 0) {
        if (before_stop_) before_stop_();
        server_.Stop();
        return;
      }
      std::thread stop;
      try {
        stop = std::thread([this] { server_.Stop(longest_grace_); });
      } catch (const std::system_error&) {
        if (before_stop_) before_stop_();
        server_.Stop();
        return;
      }
      if (before_stop_) before_stop_();
      // Nothing is left to wait for: what was written before the stop has been handed over.
      server_.CancelAllCalls();
      stop.join();
    });
  });
}

void ControllerService::WaitStopped() {
  std::call_once(stop_once_, [] {});  // after a StopServing in progress, or instead of one
  if (stopper_.joinable()) stopper_.join();
}

}  // namespace qova::pluginserve
