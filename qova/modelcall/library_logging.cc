/*
 * Two process-wide handlers turn gRPC and protobuf diagnostics into records on a shared logger, or
 * drop them when none is set. The public functions install both handlers once, then at most swap a
 * pointer under one mutex. A handler copies that pointer under the mutex and works on the copy
 * after unlocking, so an object replaced meanwhile lives until the handler has finished with it.
 */
#include "qova/modelcall/library_logging.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <mutex>
#include <string>
#include <utility>

namespace qova::modelcall {
namespace {

std::mutex& LoggerMutex() {
  static auto* mu = new std::mutex;  // never destroyed: handlers may run during exit
  return *mu;
}

// Gives a reference to the shared slot, so hold LoggerMutex() while reading or assigning it.
std::shared_ptr<logging::Logger>& RoutedLogger() {
  static auto* logger = new std::shared_ptr<logging::Logger>;
  return *logger;
}

using Observer = std::function<void(std::string_view, std::string_view)>;

std::shared_ptr<const Observer>& GRPCObserver() {
  static auto* observer = new std::shared_ptr<const Observer>;
  return *observer;
}

std::shared_ptr<logging::Logger> CurrentLogger() {
  std::lock_guard<std::mutex> lock(LoggerMutex());
  return RoutedLogger();
}

void Emit(logging::Level level, const char* library, const char* file, int line,
          std::string_view message) {
  std::shared_ptr<logging::Logger> logger = CurrentLogger();
  if (logger == nullptr || !logger->Enabled(level)) return;
  logger->Log(level, message,
              {"library", library, "file", file != nullptr ? file : "", "line", line});
}

void GRPCLogHandler(gpr_log_func_args* args) {
  // Stays Error for a severity that matches no case below.
  logging::Level level = logging::Level::Error;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      level = logging::Level::Debug;
      break;
    case GPR_LOG_SEVERITY_INFO:
      level = logging::Level::Info;
      break;
    case GPR_LOG_SEVERITY_ERROR:
      level = logging::Level::Error;
      break;
  }
  const char* message = args->message != nullptr ? args->message : "";
  std::shared_ptr<const Observer> observer;
  {
    std::lock_guard<std::mutex> lock(LoggerMutex());
    observer = GRPCObserver();
  }
  // Called with the mutex free, so an observer may itself replace the observer or logger without
  // deadlock. One just removed can still get a call already under way.
  if (observer != nullptr) (*observer)(args->file != nullptr ? args->file : "", message);
  Emit(level, "grpc", args->file, args->line, message);
}

void ProtobufLogHandler(google::protobuf::LogLevel severity, const char* file, int line,
                        const std::string& message) {
  logging::Level level = logging::Level::Error;
  switch (severity) {
    case google::protobuf::LOGLEVEL_INFO:
      level = logging::Level::Info;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      level = logging::Level::Warn;
      break;
    // LOGLEVEL_FATAL lands here too and is recorded as Error.
    default:
      level = logging::Level::Error;
      break;
  }
  Emit(level, "protobuf", file, line, message);
}

void InstallHandlers() {
  static std::once_flag once;
  // Concurrent first callers wait here until both handlers are set.
  std::call_once(once, [] {
    gpr_set_log_function(&GRPCLogHandler);
    google::protobuf::SetLogHandler(&ProtobufLogHandler);
  });
}

}  // namespace

void SilenceLibraryLogging() { InstallHandlers(); }

void RouteLibraryLogging(std::shared_ptr<logging::Logger> logger) {
  InstallHandlers();
  std::lock_guard<std::mutex> lock(LoggerMutex());
  RoutedLogger() = std::move(logger);
}

void ObserveGRPCDiagnostics(Observer observer) {
  InstallHandlers();
  std::lock_guard<std::mutex> lock(LoggerMutex());
  // An empty function is stored as a null pointer, so the handler's null test is enough to avoid
  // std::bad_function_call.
  GRPCObserver() = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
}

}  // namespace qova::modelcall
