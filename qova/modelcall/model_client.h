// The host's side of "proto.Model": the client stub.
#ifndef QOVA_MODELCALL_MODEL_CLIENT_H_
#define QOVA_MODELCALL_MODEL_CLIENT_H_

#include <grpcpp/grpcpp.h>

#include <memory>

#include "qova/modelcall/model_service.h"

namespace qova::modelcall {

// What the host side calls. Per-call options (deadline, metadata, wait-for-ready) travel in the
// ClientContext. Thread-safe.
class ModelClient {
 public:
  virtual ~ModelClient() = default;
  // Invokes "/proto.Model/Exec". On a non-OK status `response` holds nothing meaningful. A
  // request that cannot be encoded fails here, before anything is sent, with INTERNAL
  // "grpc: error while marshaling: " + the reason.
  virtual grpc::Status Exec(grpc::ClientContext* context, const ::proto::Request& request,
                            ::proto::Response* response) = 0;
};

// A ModelClient that sends its calls over `channel` and holds nothing else.
std::shared_ptr<ModelClient> NewModelClient(std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_MODEL_CLIENT_H_
