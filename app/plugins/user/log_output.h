// Choosing where the user model's log records go: the executable's own start-up step.
#ifndef QOVA_APP_PLUGINS_USER_LOG_OUTPUT_H_
#define QOVA_APP_PLUGINS_USER_LOG_OUTPUT_H_

#include <memory>
#include <string>
#include <string_view>

#include "qova/logging/logger.h"

namespace qova::user {

// Lexical path cleaning: runs of "/" become one, "." elements go, ".." removes the element
// before it (unless that is itself ".."), ".." right after the root goes, no trailing "/".
// An empty result is ".".
std::string CleanPath(std::string_view path);

// The model's log output: the file "user.log" in the directory `dir` names (created or
// emptied, mode 0666 before the umask) when `dir` is not empty and the file can be opened;
// otherwise descriptor 2. Failures are silent.
std::shared_ptr<logging::Output> OpenModelLogOutput(std::string_view dir);

}  // namespace qova::user

#endif  // QOVA_APP_PLUGINS_USER_LOG_OUTPUT_H_
