// Server: a gRPC server being assembled from services, then served on one Unix-socket path.
//
// gRPC C++ registers services on a builder before the server exists, so this wrapper is what
// "the gRPC server" means to the serving layer and to bindings: `RegisterOnServer` adds services
// to it, the serving layer then calls `Start` and `Wait`, and the controller calls `Stop`.
//
// Thread-safety: AddService/SetCredentials/builder() only before Start, from one thread.
// Stop, GracefulStop and Wait may be called from any thread once Start has succeeded.
#ifndef QOVA_GRPC_SERVER_H_
#define QOVA_GRPC_SERVER_H_

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qova/any/error.h"

namespace qova::grpc {

class Server;

// A server option: applied to the server by the factory before any service is added.
using ServerOption = std::function<void(Server&)>;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Options and services, before Start.
  ::grpc::ServerBuilder& builder() { return builder_; }
  void SetCredentials(std::shared_ptr<::grpc::ServerCredentials> credentials);
  // Plaintext unless SetCredentials was called.
  const std::shared_ptr<::grpc::ServerCredentials>& credentials() const { return credentials_; }
  // Registers `service` under its full service name ("proto.Model"); the server keeps it alive.
  void AddService(std::string full_name, std::shared_ptr<::grpc::Service> service);
  // Full names of the services added so far, in the order they were added.
  const std::vector<std::string>& service_names() const { return names_; }

  // Builds the server and listens on the Unix socket at `path` ("unix:" is added here).
  // Fails with the bind error when the path cannot be listened on.
  Status Start(const std::string& path);
  // Blocks until the server has been stopped.
  void Wait();
  // Immediate stop: cancels every call and stream, closes every connection. Idempotent.
  void Stop();
  // Graceful stop: lets running calls finish. Idempotent.
  void GracefulStop();

  // The running server (null before Start).
  ::grpc::Server* grpc_server() { return server_.get(); }

 private:
  ::grpc::ServerBuilder builder_;
  std::shared_ptr<::grpc::ServerCredentials> credentials_;
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<::grpc::Service>> services_;
  std::unique_ptr<::grpc::Server> server_;
  std::once_flag stop_once_;
};

// Makes a server from a list of options.
using ServerFactory = std::function<std::unique_ptr<Server>(std::vector<ServerOption>)>;

}  // namespace qova::grpc

#endif  // QOVA_GRPC_SERVER_H_
