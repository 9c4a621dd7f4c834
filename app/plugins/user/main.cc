// The `user` plug-in executable: serves the echo model to the host that started it.
//
// The model's log records go to "user.log" in the directory named by QOVA_TEST_PLG_LOG when that
// file can be created, otherwise to standard error. Reads no arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/plugins/user/user.h"
#include "qova/grpc/library_logging.h"
#include "qova/serve/log_output.h"
#include "qova/serve/serve.h"

int main() {
  // Standard error carries only JSON records: gRPC's and protobuf's own printing is dropped.
  qova::grpc::SilenceLibraryLogging();

  const char* dir = std::getenv("QOVA_TEST_PLG_LOG");
  auto model = std::make_shared<qova::user::User>();
  model->SetLogger(qova::serve::OpenModelLogOutput(dir != nullptr ? dir : ""),
                   qova::logging::Level::Trace);
  qova::serve::Serve(model);

  // gRPC's threads are still alive; leave without running static destructors.
  std::fflush(nullptr);
  ::_exit(0);
}
