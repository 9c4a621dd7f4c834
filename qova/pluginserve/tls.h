// Automatic mutual TLS: a fresh self-signed server certificate at every start, a trust set
// taken from the host's "PLUGIN_CLIENT_CERT" text, and the gRPC credentials built from them.
//
// The server presents its own certificate, requires a client certificate and verifies it against
// the trust set; TLS 1.2 is the lowest version offered (gRPC's own floor) and TLS 1.3 is
// accepted; gRPC adds the "h2" application protocol. The private key lives only in memory.
//
// Thread-safety: every function may be called from any thread; TLSSettings is immutable.
#ifndef QOVA_PLUGINSERVE_TLS_H_
#define QOVA_PLUGINSERVE_TLS_H_

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qova/any/error.h"
#include "qova/grpc/server.h"
#include "qova/logging/logger.h"

namespace qova::pluginserve {

// A certificate and its key as PEM texts: one "CERTIFICATE" block and one "EC PRIVATE KEY"
// block (SEC 1).
struct ServerCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// Makes a self-signed certificate for "localhost": P-521 key, ECDSA-SHA512 signature, random
// 128-bit serial, valid from 30 seconds ago for 262980 hours, CA, usable for client and server
// authentication.
Result<ServerCertificate> GenerateServerCertificate();

// The trust set in `pem_text`: the DER bytes of every "CERTIFICATE" block that has no PEM
// headers and parses as an X.509 certificate, in order. Other blocks and text are skipped.
std::vector<std::string> ParseCertificates(std::string_view pem_text);

// Loads a certificate and its private key from PEM and checks that they belong together.
// Gives the certificate's DER bytes.
Result<std::string> LoadKeyPair(const std::string& certificate_pem,
                                const std::string& private_key_pem);

// Standard base64 (with "+" and "/") without the trailing "=" characters.
std::string Base64NoPadding(std::string_view bytes);
// The bytes of standard base64 text written without "=" padding; nullopt when a character is
// not in the alphabet or no text of that length can be such base64.
std::optional<std::string> DecodeBase64NoPadding(std::string_view text);

// What the server and the broker's client connections use under mutual TLS.
struct TLSSettings {
  // The server's credentials: identity, required and verified client certificate.
  std::shared_ptr<::grpc::ServerCredentials> server_credentials;
  // For connections the plug-in makes itself (the broker): presents the same identity and
  // verifies the peer against the trust set. Channels must set the target name override to
  // `server_name`, the name that the certificates carry.
  std::shared_ptr<::grpc::ChannelCredentials> client_credentials;
  std::string server_name = "localhost";
  // The server's certificate (DER).
  std::string certificate_der;

  // A server option that installs `server_credentials`.
  grpc::ServerOption ServerOption() const;
};

// Builds the settings from an identity and a trust set (DER certificates). An empty trust set
// still gives working credentials that refuse every client certificate.
Result<std::shared_ptr<TLSSettings>> MakeTLSSettings(const ServerCertificate& identity,
                                                     const std::vector<std::string>& trust_der);

// The outcome of the automatic mutual TLS step.
struct AutoMTLS {
  std::shared_ptr<TLSSettings> settings;  // null when the step did not run
  std::string certificate_field;          // field 6 of the handshake line; empty without TLS
};

// The whole step, given the value of "PLUGIN_CLIENT_CERT". An empty value gives no settings
// and writes nothing. Otherwise writes the info record "configuring server automatic mTLS",
// builds the trust set (an empty one is reported as "client cert provided but failed to parse"
// with "cert" and serving goes on), makes and loads the identity and builds the settings.
// A generation failure ("failed to generate client certificate") or a load failure ("failed to
// parse client certificate") is logged with "error" and returned; the caller then stops.
Result<AutoMTLS> ConfigureAutoMTLS(std::string_view client_cert, logging::Logger& logger);

// The work of the automatic mutual TLS step that writes nothing: the trust set, the identity
// and the settings, with the first failure. It takes milliseconds (key generation and the
// crypto library's first use), so serving runs it on a thread while it sets up.
struct PreparedMTLS {
  std::vector<std::string> trust;
  Result<ServerCertificate> identity{Error("not generated")};  // "failed to generate ..."
  Status loaded = Status::Ok();                                 // "failed to parse ..."
  Result<std::shared_ptr<TLSSettings>> settings{Error("not built")};
};
PreparedMTLS PrepareAutoMTLS(std::string_view client_cert);

// ConfigureAutoMTLS with the preparation supplied by `prepare`, which is called once, after the
// first record has been written (and not at all for an empty value); the records, their order
// and the outcome are those of ConfigureAutoMTLS.
Result<AutoMTLS> ConfigureAutoMTLS(std::string_view client_cert, logging::Logger& logger,
                                   const std::function<PreparedMTLS()>& prepare);

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_TLS_H_
