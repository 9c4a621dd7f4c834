// Refused TLS connections, made visible: gRPC closes a connection whose TLS handshake fails
// without a record of its own on our standard error (its diagnostics are silenced), so an
// operator could not tell an untrusted client certificate from a curve TLS 1.2 cannot use.
//
// Who may call: the serving layer, once automatic mutual TLS is on.
#ifndef QOVA_PLUGINSERVE_INTERNAL_TLS_REFUSAL_H_
#define QOVA_PLUGINSERVE_INTERNAL_TLS_REFUSAL_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qova/logging/logger.h"

namespace qova::pluginserve {

// The reason in one of gRPC's handshake-failure diagnostics ("Handshake failed with fatal error
// SSL_ERROR_SSL: error:0A000086:SSL routines::certificate verify failed." gives "certificate
// verify failed"), or nullopt for any other diagnostic. `file` is the diagnostic's source file.
std::optional<std::string> TLSRefusalReason(std::string_view file, std::string_view message);

// From now on each refused TLS handshake writes the warn record "tls handshake refused" with
// "error" = the reason and, for "wrong curve", "hint" (the client certificate's curve is not
// usable under TLS 1.2).
void LogTLSRefusals(std::shared_ptr<logging::Logger> logger);

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_INTERNAL_TLS_REFUSAL_H_
