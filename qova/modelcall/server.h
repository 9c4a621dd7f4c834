// Server: a gRPC server being assembled from services, then served on one Unix-socket path.
//
// gRPC C++ registers services on a builder before the server exists, so this wrapper is what
// "the gRPC server" means to the serving layer and to bindings: `RegisterOnServer` adds services
// to it, the serving layer then calls `Start` and `Wait`, and the controller calls `Stop`.
//
// Thread-safety: AddService/SetCredentials/builder() only before Start, from one thread.
// Stop, GracefulStop, CancelAllCalls and Wait may be called from any thread once Start has
// begun (a handler's thread may stop the server before Start has returned: the stop waits for
// Start, then stops the server).
// Destroying the server waits for gRPC's shutdown to finish, and so for calls running on gRPC's
// own threads to end.
#ifndef QOVA_MODELCALL_SERVER_H_
#define QOVA_MODELCALL_SERVER_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qova/any/error.h"

namespace qova::modelcall {

class Server;
class CallsOnGRPCThreads;  // qova/modelcall/calls_on_grpc_threads.h, internal

// A server option: applied to the server by the factory before any service is added.
using ServerOption = std::function<void(Server&)>;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Options and services, before Start.
  grpc::ServerBuilder& builder() { return builder_; }
  void SetCredentials(std::shared_ptr<grpc::ServerCredentials> credentials);
  // Plaintext unless SetCredentials was called.
  const std::shared_ptr<grpc::ServerCredentials>& credentials() const { return credentials_; }
  // Registers `service` under its full service name ("proto.Model"); the server keeps it alive.
  void AddService(std::string full_name, std::shared_ptr<grpc::Service> service);
  // Full names of the services added so far, in the order they were added.
  const std::vector<std::string>& service_names() const { return names_; }

  // Builds the server and listens on the Unix socket at `path` ("unix:" is added here).
  // Fails with the bind error when the path cannot be listened on.
  Status Start(const std::string& path);
  // The socket path of a successful Start (empty before). Any thread.
  std::string socket_path();
  // Blocks until the server has been stopped (as far as Stop or GracefulStop wait).
  void Wait();
  // Immediate stop: cancels every call and stream, closes every connection, and returns once
  // gRPC has shut down or only cancelled inline calls are still running; those end on their
  // own and their replies are dropped. Idempotent.
  void Stop();
  // The same after a grace period: the server goes away at once (no new connections, and
  // gRPC's GOAWAY with its PING on every connection), lets calls finish for up to `grace`, and
  // only then cancels what is left. A client that answers the PING within the grace gets the
  // final GOAWAY with NO_ERROR rather than a connection cut with INTERNAL_ERROR. Idempotent
  // (with Stop too: the first call decides).
  void Stop(std::chrono::milliseconds grace);
  // Ends the grace of a Stop(grace) early: cancels every call still in progress, as the end of
  // the grace would, once gRPC's shutdown has been under way for at least `after` (so the
  // GOAWAY and its PING have gone out first, whichever thread gets the processor first). Does
  // nothing unless gRPC's shutdown begins within a second, on another thread. Any thread.
  void CancelAllCalls(std::chrono::milliseconds after = {});
  // Graceful stop: lets running calls finish. Idempotent.
  void GracefulStop();
  // True once gRPC's shutdown has returned: no call runs on gRPC's threads any more, so
  // destroying the server waits for nothing. False before a stop, and while a cancelled call's
  // handler still runs (a model call runs to its end).
  bool StopFinished();

  // The running server (null before Start, and after a Start that failed).
  grpc::Server* grpc_server();
  // Where services register the calls they serve on gRPC's own threads, so that an immediate
  // Stop need not wait for those of them that gRPC has cancelled.
  CallsOnGRPCThreads& calls_on_grpc_threads() { return *calls_on_grpc_threads_; }

 private:
  // Starts gRPC's shutdown on its own thread, once; `graceful` picks the kind.
  void BeginStop(bool graceful, std::chrono::milliseconds grace = {});
  // Waits until the stop has gone as far as the kind of stop asks for.
  void AwaitStop();

  grpc::ServerBuilder builder_;
  std::shared_ptr<grpc::ServerCredentials> credentials_;
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;    // set by Start under stop_mu_, then never changed
  std::string path_;                        // likewise
  std::unique_ptr<CallsOnGRPCThreads> calls_on_grpc_threads_;
  std::once_flag stop_once_;
  std::thread stopper_;  // runs gRPC's shutdown; joined by the destructor
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_begun_ = false;  // guarded by stop_mu_
  // When the stopper thread called gRPC's Shutdown; guarded by stop_mu_.
  std::optional<std::chrono::steady_clock::time_point> shutdown_began_;
  bool graceful_ = false;   // guarded by stop_mu_
  bool shut_down_ = false;  // gRPC's shutdown has returned; guarded by stop_mu_
};

// Makes a server from a list of options.
using ServerFactory = std::function<std::unique_ptr<Server>(std::vector<ServerOption>)>;

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_SERVER_H_
