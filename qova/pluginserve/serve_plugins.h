// The plug-in side of the launch protocol: ServePlugins runs a plug-in process from the cookie
// check to the end of serving.
//
// A host starts the plug-in executable with a cookie variable set, optionally lists the
// application protocol versions it accepts, reads one handshake line from the plug-in's standard
// output ("1|<version>|unix|<socket path>|grpc|<certificate>\n"), connects to the socket and
// calls the plug-in's services until it calls the controller's Shutdown.
//
// Who may call: the process's entry point, once, from the main thread.
#ifndef QOVA_PLUGINSERVE_SERVE_PLUGINS_H_
#define QOVA_PLUGINSERVE_SERVE_PLUGINS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qova/logging/logger.h"
#include "qova/modelcall/plugin.h"
#include "qova/modelcall/server.h"

namespace qova::pluginserve {

// The version of the launch protocol itself: field 1 of the handshake line.
inline constexpr int kCoreProtocolVersion = 1;

// What a plug-in hands the serving layer.
struct ServeSettings {
  modelcall::HandshakeSettings Handshake;
  modelcall::PluginTable Plugins;
  // Makes the gRPC server from a list of options; DefaultServerFactory for the model plug-in.
  modelcall::ServerFactory GRPCServer;
  // Optional; when null ServePlugins makes a Trace logger on descriptor 2.
  std::shared_ptr<logging::Logger> Logger;
};

// The outcome of the version negotiation.
struct NegotiatedProtocol {
  int Version = 0;
  std::string Protocol;  // "grpc"
  modelcall::PluginTable Plugins;
};

// Parses a "PLUGIN_PROTOCOL_VERSIONS" value: pieces split at every ",", each an optional sign
// and decimal digits within the signed 64-bit range. Every piece that does not parse appends
// `server sent invalid plugin version "<piece>"` (no line feed) to `*messages`. The result is
// sorted from highest to lowest.
std::vector<std::int64_t> ParseProtocolVersions(std::string_view value, std::string* messages);

// Reads "PLUGIN_PROTOCOL_VERSIONS", writes the messages for pieces that do not parse to
// descriptor 2, and picks the version to serve: the highest offered version the host accepts,
// else the lowest offered version. The offered versions are the settings' one version.
NegotiatedProtocol NegotiateProtocol(const ServeSettings& settings);

// Parses a message size limit as the host gives it in modelcall::kMaxMessageSizeVariable: decimal
// digits within 0..2147483647, or "-1" for no limit (gRPC's own "no limit"). Nothing else.
std::optional<int> ParseMessageSizeLimit(std::string_view value);

// A new gRPC server with exactly the given options applied and nothing else.
std::unique_ptr<modelcall::Server> DefaultServerFactory(
    std::vector<modelcall::ServerOption> options);

// Serves the settings' plug-ins until the server is stopped. When the host names a message size
// limit (modelcall::kMaxMessageSizeVariable), the server receives requests up to it instead of
// gRPC's default; a value that does not parse is ignored after a warn record "invalid message size
// limit, using the default" with the key "value". Ends the process itself (status 1)
// on a cookie mismatch or a capture-pipe failure, and with a non-zero status when automatic
// mutual TLS fails; returns when serving has ended or when opening the listener or registering
// the services failed. The caller then exits with status 0. It owns the process while it runs:
// SIGPIPE is ignored, and abseil's mutexes (gRPC's locks) stop looking for lock-order cycles on
// every lock.
void ServePlugins(const ServeSettings& settings);

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_SERVE_PLUGINS_H_
