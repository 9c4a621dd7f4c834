/*
 * Builds the Response and argument-list values used around a model call and gives a model its
 * logger.
 */
#include "qova/modelcall/plugin.h"

#include <utility>

namespace qova::modelcall {

std::unique_ptr<Response> MakeResponse(std::string bytes, std::string type) {
  auto response = std::make_unique<Response>();
  response->Bytes = qova::any::MakeBytes(std::move(bytes));
  response->Type = std::move(type);
  return response;
}

any::List MakeArgs(std::initializer_list<any::Variant> items) { return any::MakeList(items); }

std::shared_ptr<logging::Logger> Plugin::DisabledLogger() {
  static const auto* logger = new std::shared_ptr<logging::Logger>(
      std::make_shared<logging::Logger>(Level::Off, nullptr));  // never destroyed
  return *logger;
}

// Only this plugin's handle is replaced, so other plugins that still hold the shared disabled
// logger keep writing nothing.
void Plugin::SetLogger(std::shared_ptr<logging::Output> output, Level level) {
  Logger = std::make_shared<logging::Logger>(level, std::move(output));
}

}  // namespace qova::modelcall
