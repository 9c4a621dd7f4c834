#include "qova/pluginserve/serve.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "qova/modelcall/grpc.h"
#include "qova/pluginserve/serve_plugins.h"

namespace qova::pluginserve {

void Serve(std::shared_ptr<modelcall::Model> model) {
  auto binding = std::make_shared<modelcall::ModelGRPCPlugin>();
  binding->Impl = std::move(model);
  pluginserve::ServeSettings settings;
  settings.Handshake = modelcall::Handshake;
  settings.Plugins["model"] = std::move(binding);
  settings.GRPCServer = &pluginserve::DefaultServerFactory;
  pluginserve::ServePlugins(settings);
}

void ServeAndExit(std::shared_ptr<modelcall::Model> model) {
  Serve(std::move(model));
  // A model thread still blocked writing to a full capture pipe holds its stream's lock, and
  // fflush would wait for it for ever: the flush gets a second, then the process leaves anyway.
  auto flushed = std::make_shared<std::promise<void>>();
  std::future<void> done = flushed->get_future();
  try {
    std::thread([flushed] {
      std::fflush(nullptr);
      flushed->set_value();
    }).detach();
    done.wait_for(std::chrono::seconds(1));
  } catch (const std::system_error&) {
    std::fflush(nullptr);
  }
  ::_exit(0);
}

}  // namespace qova::pluginserve
