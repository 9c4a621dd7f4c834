/*
 * Builds a fresh logger around the moved-in output and drops the previous one.
 */
#include "qova/grpc/plugin.h"

#include <utility>

namespace qova::grpc {

void Plugin::SetLogger(std::shared_ptr<logging::Output> output, Level level) {
  Logger = std::make_shared<logging::Logger>(level, std::move(output));
}

}  // namespace qova::grpc
