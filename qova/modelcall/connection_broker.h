// The interfaces through which a binding opens further connections: Listener and
// ConnectionBroker. The serving layer implements them and hands them to bindings.
#ifndef QOVA_MODELCALL_CONNECTION_BROKER_H_
#define QOVA_MODELCALL_CONNECTION_BROKER_H_

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "qova/any/error.h"
#include "qova/modelcall/server.h"

namespace qova::modelcall {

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
  virtual Result<std::shared_ptr<grpc::Channel>> Connect(std::uint32_t id) = 0;
  // Closes the broker for good: waiting and later calls fail, every served listener stops.
  // Always succeeds; a second call does nothing more.
  virtual Status Close() = 0;
};

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_CONNECTION_BROKER_H_
