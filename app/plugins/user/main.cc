// The `user` plug-in executable: serves the echo model to the host that started it.
//
// The model's log records go to "user.log" in the directory named by QOVA_TEST_PLG_LOG when that
// file can be created, otherwise to standard error. Reads no arguments. The process ignores
// SIGPIPE (a host that closes our standard error must not end us), and says so to the loggers,
// which then write each record without changing the signal mask.
#include <cstdlib>
#include <memory>

#include "app/plugins/user/log_output.h"
#include "app/plugins/user/user.h"
#include "qova/logging/logger.h"
#include "qova/pluginserve/serve.h"

int main() {
  qova::logging::IgnoreSigpipe();
  const char* dir = std::getenv("QOVA_TEST_PLG_LOG");
  qova::pluginserve::ServeMain(std::make_shared<qova::user::User>(), qova::logging::Level::Trace,
                               qova::user::OpenModelLogOutput(dir != nullptr ? dir : ""));
}
