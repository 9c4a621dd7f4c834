// Keeps gRPC and protobuf from printing on descriptor 2 on their own.
//
// Both libraries write their diagnostics (protobuf's complaints about invalid UTF-8, gRPC's
// error lines) straight to standard error, which would break the rule that every line a plug-in
// writes there is a JSON record. These functions install process-wide handlers that either drop
// those diagnostics or hand them to a Logger, one record per diagnostic.
//
// Thread-safety: may be called from any thread at any time; the handlers are installed once.
#ifndef QOVA_GRPC_LIBRARY_LOGGING_H_
#define QOVA_GRPC_LIBRARY_LOGGING_H_

#include <memory>

#include "qova/logging/logger.h"

namespace qova::grpc {

// Installs the handlers. Diagnostics are dropped until RouteLibraryLogging names a logger; a
// logger named earlier stays in place.
void SilenceLibraryLogging();

// Writes every diagnostic of gRPC and protobuf to `logger` (null: drops them). A record's
// message is the library's text; its arguments name the library ("library": "grpc" or
// "protobuf") and the source position ("file", "line").
void RouteLibraryLogging(std::shared_ptr<logging::Logger> logger);

}  // namespace qova::grpc

#endif  // QOVA_GRPC_LIBRARY_LOGGING_H_
