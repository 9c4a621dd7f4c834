#include "qova/pluginserve/internal/framework.h"

#include <utility>
#include <vector>

#include "qova/jsontext/quote.h"
#include "qova/pluginserve/internal/broker.h"
#include "qova/pluginserve/internal/controller.h"
#include "qova/pluginserve/internal/health.h"
#include "qova/pluginserve/internal/reflection.h"
#include "qova/pluginserve/internal/stdio.h"
#include "qova/pluginserve/internal/unread_output.h"

namespace qova::pluginserve {

Result<std::unique_ptr<modelcall::Server>> RegisterFrameworkServices(
    const modelcall::PluginTable& plugins, const modelcall::ServerFactory& factory,
    std::shared_ptr<const TLSSettings> tls, int stdout_reader, int stderr_reader,
    std::shared_ptr<logging::Logger> logger, ServingStop* stop) {
  std::vector<modelcall::ServerOption> options;
  if (tls != nullptr) options.push_back(tls->ServerOption());
  std::unique_ptr<modelcall::Server> server = factory(std::move(options));
  if (server == nullptr) return Error("server factory made no server");

  server->AddService("grpc.health.v1.Health", std::make_shared<HealthService>());
  server->AddService("grpc.reflection.v1alpha.ServerReflection",
                     std::make_shared<ReflectionService>(*server));

  // The broker service keeps the broker, so the broker lives as long as the server.
  auto endpoint = std::make_shared<StreamEndpoint>();
  auto broker = std::make_shared<Broker>(endpoint, tls);
  server->AddService("plugin.GRPCBroker", std::make_shared<BrokerService>(endpoint, broker));

  // The stdio service is made before the controller (and registered after it, in the order
  // above), because the controller's stop first hands captured output to open stdio streams.
  std::shared_ptr<StdioService> stdio =
      NewStdioService(stdout_reader, stderr_reader, std::move(logger));
  // The stop hands the captured output over, and then waits until the hosts have read what was
  // sent to them, so that closing the connections cannot cost a host the tail of it.
  auto controller = std::make_shared<ControllerService>(
      *server,
      [stdio = std::weak_ptr<StdioService>(stdio), server = server.get()] {
        if (auto s = stdio.lock()) s->Drain(kStopDrainStalled, kStopLongestGrace);
        WaitUntilRead(server->socket_path(), kStopDrainStalled, kStopLongestGrace);
      },
      kStopLongestGrace);
  server->AddService("plugin.GRPCController", controller);
  if (stop != nullptr) {
    stop->begin = [controller = std::weak_ptr<ControllerService>(controller)] {
      if (auto c = controller.lock()) c->StopServing();
    };
    stop->wait = [controller = std::weak_ptr<ControllerService>(controller)] {
      if (auto c = controller.lock()) c->WaitStopped();
    };
  }

  server->AddService("plugin.GRPCStdio", std::move(stdio));

  for (const auto& [kind, binding] : plugins) {
    modelcall::GRPCPluginBinding* grpc_binding = binding == nullptr ? nullptr : binding->AsGRPC();
    if (grpc_binding == nullptr) {
      return Result<std::unique_ptr<modelcall::Server>>(
          std::move(server),
          Error(jsontext::internal::QuoteText(kind) + " is not a GRPC-compatible plugin"));
    }
    Status registered = grpc_binding->RegisterOnServer(*broker, *server);
    if (!registered.ok()) {
      return Result<std::unique_ptr<modelcall::Server>>(
          std::move(server), Error("error registering " + jsontext::internal::QuoteText(kind) +
                                   ": " + registered.error().message()));
    }
  }
  return server;
}

}  // namespace qova::pluginserve
