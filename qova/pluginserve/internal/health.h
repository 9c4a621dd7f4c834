// The health service ("grpc.health.v1.Health") of the plug-in's gRPC server.
//
// The health table is fixed at construction: the empty name and "plugin" are SERVING, for the
// life of the process. Check answers from the table (NOT_FOUND "unknown service" for any other
// name); Watch sends the current status (SERVICE_UNKNOWN for a name not in the table) and then
// stays open until the call is cancelled, as the health checking protocol prescribes.
#ifndef QOVA_PLUGINSERVE_INTERNAL_HEALTH_H_
#define QOVA_PLUGINSERVE_INTERNAL_HEALTH_H_

#include <map>
#include <string>

#include "grpc/health/v1/health.grpc.pb.h"

namespace qova::pluginserve {

class HealthService final : public grpc::health::v1::Health::CallbackService {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  // The table starts with "" and "plugin" at SERVING.
  HealthService();

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::health::v1::HealthCheckResponse* response) override;
  grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* context,
      const grpc::health::v1::HealthCheckRequest* request) override;

 private:
  // Read-only after construction, so handlers read it without a lock.
  std::map<std::string, ServingStatus> statuses_;
};

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_INTERNAL_HEALTH_H_
