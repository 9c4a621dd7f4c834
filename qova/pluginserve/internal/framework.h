// RegisterFrameworkServices: creates the plug-in's gRPC server and registers the framework
// services on it, then each plug-in binding's services.
//
// Order of registration: "grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection",
// "plugin.GRPCBroker", "plugin.GRPCController", "plugin.GRPCStdio", then every entry of the
// plug-in table through its RegisterOnServer. The connection broker handed to the bindings lives
// as long as the server.
//
// Who may call: the serving layer, once, before the handshake line; from one thread.
#ifndef QOVA_PLUGINSERVE_INTERNAL_FRAMEWORK_H_
#define QOVA_PLUGINSERVE_INTERNAL_FRAMEWORK_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qova/any/error.h"
#include "qova/logging/logger.h"
#include "qova/modelcall/plugin.h"
#include "qova/modelcall/server.h"
#include "qova/pluginserve/internal/tls.h"

namespace qova::pluginserve {

// A stop (Shutdown, SIGTERM, the host's death): the server goes away at once, captured output
// still in the pipes goes to open stdio streams (given up after kStopDrainStalled without a
// completed write), and the calls left are cancelled as soon as that is done; with nothing
// captured and unsent that is at once. kStopLongestGrace bounds it all. The bounds only matter
// for a host that reads its stdio stream slowly or not at all, and leave room for a loaded
// machine, where a host or the plug-in itself waits a while for a processor.
inline constexpr std::chrono::milliseconds kStopDrainStalled{1000};
inline constexpr std::chrono::milliseconds kStopLongestGrace{2000};

// Ending serving from outside the controller's Shutdown call.
struct ServingStop {
  // Ends serving as Shutdown does: any thread, once (later calls, Shutdown included, do nothing).
  std::function<void()> begin;
  // Waits until a stop that has begun (by `begin` or Shutdown) is done with the server; call
  // before destroying the server.
  std::function<void()> wait;
};

// Makes the server through `factory` (with one option installing `tls`'s server credentials
// when `tls` is not null, else no options) and registers the services. `stdout_reader` and
// `stderr_reader` are the read ends of the capture pipes for the standard-stream service;
// `logger` is the serving layer's logger. When `stop` is given it receives the functions that
// end serving as the controller's Shutdown does and that wait for such a stop to be done.
//
// Fails with "\"<kind>\" is not a GRPC-compatible plugin" for a binding without a gRPC side
// and with "error registering \"<kind>\": <error>" when a binding's RegisterOnServer fails
// (kind names in double quotes, non-printable bytes escaped). Gives the server, not yet serving.
Result<std::unique_ptr<modelcall::Server>> RegisterFrameworkServices(
    const modelcall::PluginTable& plugins, const modelcall::ServerFactory& factory,
    std::shared_ptr<const TLSSettings> tls, int stdout_reader, int stderr_reader,
    std::shared_ptr<logging::Logger> logger, ServingStop* stop = nullptr);

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_INTERNAL_FRAMEWORK_H_
