// The reflection service ("grpc.reflection.v1alpha.ServerReflection") of the plug-in's server.
//
// Answers from the process's generated descriptor pool: the service list is the server's
// registered service names in ascending byte order; files are served as serialized
// FileDescriptorProtos with JSON names set, each followed by those of its (transitive)
// dependencies that were not yet sent on the same stream. Lookups that find nothing answer
// with an error_response carrying NOT_FOUND; the stream stays open.
#ifndef QOVA_PLUGINSERVE_INTERNAL_REFLECTION_H_
#define QOVA_PLUGINSERVE_INTERNAL_REFLECTION_H_

#include <string>

#include "qova/modelcall/server.h"
#include "reflection/grpc_reflection_v1alpha/reflection.grpc.pb.h"

namespace qova::pluginserve {

class ReflectionService final
    : public grpc::reflection::v1alpha::ServerReflection::CallbackService {
 public:
  // `server` must outlive the service; its service names are read on each list request, so
  // services added after this one are listed too.
  explicit ReflectionService(const modelcall::Server& server) : server_(server) {}

  grpc::ServerBidiReactor<grpc::reflection::v1alpha::ServerReflectionRequest,
                          grpc::reflection::v1alpha::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* context) override;

 private:
  const modelcall::Server& server_;
};

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_INTERNAL_REFLECTION_H_
