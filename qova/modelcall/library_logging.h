// Keeps gRPC and protobuf from printing on descriptor 2 on their own.
//
// Both libraries write their diagnostics (protobuf's complaints about invalid UTF-8, gRPC's
// error lines) straight to standard error, which would break the rule that every line a plug-in
// writes there is a JSON record. These functions install process-wide handlers that either drop
// those diagnostics or hand them to a Logger, one record per diagnostic.
//
// Thread-safety: may be called from any thread at any time; the handlers are installed once.
#ifndef QOVA_MODELCALL_LIBRARY_LOGGING_H_
#define QOVA_MODELCALL_LIBRARY_LOGGING_H_

#include <functional>
#include <memory>
#include <string_view>

#include "qova/logging/logger.h"

namespace qova::modelcall {

// Installs the handlers. Diagnostics are dropped until RouteLibraryLogging names a logger; a
// logger named earlier stays in place.
void SilenceLibraryLogging();

// Writes every diagnostic of gRPC and protobuf to `logger` (null: drops them). A record's
// message is the library's text; its arguments name the library ("library": "grpc" or
// "protobuf") and the source position ("file", "line").
void RouteLibraryLogging(std::shared_ptr<logging::Logger> logger);

// Also hands every gRPC diagnostic, whatever the routing, to `observer`, with the source file
// and the text (null removes it). For callers that turn one particular diagnostic into a record
// of their own. The observer runs on whichever thread gRPC logs from and must not log to gRPC.
void ObserveGRPCDiagnostics(
    std::function<void(std::string_view file, std::string_view message)> observer);

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_LIBRARY_LOGGING_H_
