#include "qova/modelcall/library_lifetime.h"

#include <grpc/grpc.h>

#include <mutex>

namespace qova::modelcall {

void HoldLibraryForProcess() {
  static std::once_flag once;
  // Never balanced by grpc_shutdown: that is the point.
  std::call_once(once, [] { grpc_init(); });
}

}  // namespace qova::modelcall
