// The calls that a service serves on one of gRPC's own threads (internal to qova/modelcall).
#ifndef QOVA_MODELCALL_CALLS_ON_GRPC_THREADS_H_
#define QOVA_MODELCALL_CALLS_ON_GRPC_THREADS_H_

#include <grpcpp/grpcpp.h>

#include <mutex>
#include <vector>

namespace qova::modelcall {

// The calls that a service serves on one of gRPC's own threads and that keep that thread until
// their work ends, even after gRPC has cancelled them (a model call runs to its end). An
// immediate Server::Stop does not wait for them once they are cancelled. Thread-safe.
class CallsOnGRPCThreads {
 public:
  void Add(grpc::CallbackServerContext* context);
  void Remove(grpc::CallbackServerContext* context);
  // True when at least one call is registered and every registered call is cancelled.
  bool OnlyCancelledRemain();

 private:
  std::mutex mu_;
  std::vector<grpc::CallbackServerContext*> calls_;  // guarded by mu_
};

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_CALLS_ON_GRPC_THREADS_H_
