// The contracts that a model, the serving layer and a host share: Plugin, Level, plug-in
// bindings and their table, the handshake settings, and the ConnectionBroker and Listener
// interfaces (implemented by the serving layer, handed to bindings). Response and Model, which
// need no RPC headers, are in qova/grpc/model.h (included here).
#ifndef QOVA_GRPC_PLUGIN_H_
#define QOVA_GRPC_PLUGIN_H_

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "qova/any/error.h"
#include "qova/any/variant.h"
#include "qova/grpc/model.h"
#include "qova/grpc/server.h"
#include "qova/logging/level.h"
#include "qova/logging/logger.h"

namespace qova::grpc {

using Level = logging::Level;

// Embeddable base for models: holds the model's logger.
class Plugin {
 public:
  // Replaces Logger with a new logger at `level` writing to `output` (null = descriptor 2).
  // Not synchronised: call before serving begins.
  void SetLogger(std::shared_ptr<logging::Output> output, Level level);
  // Never null: until SetLogger, a logger that writes nothing (threshold Off), so a model can
  // log without checking.
  std::shared_ptr<logging::Logger> Logger = DisabledLogger();

  // The shared logger that writes nothing.
  static std::shared_ptr<logging::Logger> DisabledLogger();
};

// A listening endpoint made by the serving layer (a Unix socket path in the temp directory).
class Listener {
 public:
  virtual ~Listener() = default;
  virtual std::string Network() const = 0;  // "unix"
  virtual std::string Address() const = 0;  // the socket's path
  // Closes the socket and deletes the path; a second call is an error.
  virtual Status Close() = 0;
};

// Lets a binding open further connections under numeric ids (see the serving layer).
class ConnectionBroker {
 public:
  virtual ~ConnectionBroker() = default;
  // A fresh id for a brokered connection: 1, 2, 3, ... (wraps after 2^32 - 1). Thread-safe.
  virtual std::uint32_t AllocateId() = 0;
  // Opens a new listener and announces it to the other side under `id`; waits until the
  // announcement has been written. Fails with "broker closed" once the broker is closed.
  virtual Result<std::shared_ptr<Listener>> OpenListener(std::uint32_t id) = 0;
  // Opens a listener under `id` and serves a server made by `factory` on it until the broker
  // closes. Returns when serving has ended; a failure to open is written to descriptor 2.
  virtual void ServeOnListener(std::uint32_t id, ServerFactory factory) = 0;
  // Waits up to 5 seconds for the other side's announcement under `id`, then gives a channel to
  // the announced address ("timeout waiting for connection info" when none came).
  virtual Result<std::shared_ptr<::grpc::Channel>> Connect(std::uint32_t id) = 0;
  // Closes the broker for good: waiting and later calls fail, every served listener stops.
  // Always succeeds; a second call does nothing more.
  virtual Status Close() = 0;
};

class GRPCPluginBinding;

// A binding of one plug-in kind. A binding has a gRPC side when AsGRPC() is not null.
class PluginBinding {
 public:
  virtual ~PluginBinding() = default;
  virtual GRPCPluginBinding* AsGRPC() { return nullptr; }
};

class GRPCPluginBinding : public PluginBinding {
 public:
  GRPCPluginBinding* AsGRPC() override { return this; }
  // Plug-in side: registers the kind's services on `server`.
  virtual Status RegisterOnServer(ConnectionBroker& broker, Server& server) = 0;
  // Host side: the kind's client over a connection to the plug-in.
  virtual Result<std::shared_ptr<Model>> NewClient(ConnectionBroker* broker,
                                                   std::shared_ptr<::grpc::Channel> channel) = 0;
};

// Kind name -> binding, in ascending name order.
using PluginTable = std::map<std::string, std::shared_ptr<PluginBinding>>;

struct HandshakeSettings {
  std::uint32_t ProtocolVersion = 0;
  std::string MagicCookieKey;
  std::string MagicCookieValue;
};

}  // namespace qova::grpc

#endif  // QOVA_GRPC_PLUGIN_H_
