/*
 * Turns gRPC's diagnostics about failed TLS handshakes into warn records. LogTLSRefusals registers
 * an observer that holds the logger and hands each diagnostic it receives to TLSRefusalReason,
 * which filters on source file and message prefix and then cuts out the reason. A nullopt result
 * ends the matter without a record.
 */
#include "qova/pluginserve/internal/tls_refusal.h"

#include <utility>

#include "qova/modelcall/library_logging.h"

namespace qova::pluginserve {

std::optional<std::string> TLSRefusalReason(std::string_view file, std::string_view message) {
  // gRPC's TLS layer (src/core/tsi/ssl_transport_security.cc) reports a failed handshake as
  // "Handshake failed with fatal error <SSL_ERROR_...>: <OpenSSL's error string>.".
  constexpr std::string_view kPrefix = "Handshake failed with fatal error ";
  if (file.find("ssl_transport_security") == std::string_view::npos) return std::nullopt;
  // substr shortens its count for a message shorter than the prefix, so this check cannot throw,
  // and passing it keeps the next substr in range.
  if (message.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = message.substr(kPrefix.size());
  // The full stop must go before the reason is cut out: LogTLSRefusals compares with "wrong curve"
  // exactly.
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  // OpenSSL's string: "error:<code>:<library>:<function>:<reason>"; the reason is last.
  if (size_t error = rest.find("error:"); error != std::string_view::npos) {
    std::string_view openssl = rest.substr(error);
    size_t colon = openssl.rfind(':');
    // With nothing after the last colon there is no reason to cut out, so the whole remainder is
    // returned below.
    if (colon != std::string_view::npos && colon + 1 < openssl.size()) {
      return std::string(openssl.substr(colon + 1));
    }
  }
  return std::string(rest);  // e.g. "SSL_ERROR_SYSCALL: ..." without an OpenSSL string
}

void LogTLSRefusals(std::shared_ptr<logging::Logger> logger) {
  modelcall::ObserveGRPCDiagnostics(
      [logger = std::move(logger)](std::string_view file, std::string_view message) {
        std::optional<std::string> reason = TLSRefusalReason(file, message);
        if (!reason) return;
        if (*reason == "wrong curve") {
          logger->Warn("tls handshake refused",
                       {"error", *reason, "hint",
                        "under TLS 1.2 the client certificate must be on P-256; other curves need "
                        "TLS 1.3"});
        } else {
          logger->Warn("tls handshake refused", {"error", *reason});
        }
      });
}

}  // namespace qova::pluginserve
