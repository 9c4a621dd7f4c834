// Automatic mutual TLS: a fresh self-signed server certificate at every start, a trust set
// taken from the host's "PLUGIN_CLIENT_CERT" text, and the gRPC credentials built from them.
// The certificates themselves are qova/certs.
//
// The server presents its own certificate, requires a client certificate and verifies it against
// the trust set; TLS 1.2 is the lowest version offered (gRPC's own floor) and TLS 1.3 is
// accepted; gRPC adds the "h2" application protocol. The private key lives only in memory.
//
// Thread-safety: every function may be called from any thread; TLSSettings is immutable.
#ifndef QOVA_PLUGINSERVE_INTERNAL_TLS_H_
#define QOVA_PLUGINSERVE_INTERNAL_TLS_H_

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qova/any/error.h"
#include "qova/certs/certificates.h"
#include "qova/logging/logger.h"
#include "qova/modelcall/server.h"

namespace qova::pluginserve {

// What the server and the broker's client connections use under mutual TLS.
struct TLSSettings {
  // The server's credentials: identity, required and verified client certificate.
  std::shared_ptr<grpc::ServerCredentials> server_credentials;
  // For connections the plug-in makes itself (the broker): presents the same identity and
  // verifies the peer against the trust set. Channels must set the target name override to
  // `server_name`, the name that the certificates carry.
  std::shared_ptr<grpc::ChannelCredentials> client_credentials;
  std::string server_name = "localhost";
  // The server's certificate (DER).
  std::string certificate_der;

  // A server option that installs `server_credentials`.
  modelcall::ServerOption ServerOption() const;
};

// Builds the settings from an identity and a trust set (DER certificates). An empty trust set
// still gives working credentials that refuse every client certificate.
Result<std::shared_ptr<TLSSettings>> MakeTLSSettings(const certs::KeyPair& identity,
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
  Result<certs::KeyPair> identity{Error("not generated")};  // "failed to generate ..."
  Status loaded = Status::Ok();                             // "failed to parse ..."
  Result<std::shared_ptr<TLSSettings>> settings{Error("not built")};
};
PreparedMTLS PrepareAutoMTLS(std::string_view client_cert);

// ConfigureAutoMTLS with the preparation supplied by `prepare`, which is called once, after the
// first record has been written (and not at all for an empty value); the records, their order
// and the outcome are those of ConfigureAutoMTLS.
Result<AutoMTLS> ConfigureAutoMTLS(std::string_view client_cert, logging::Logger& logger,
                                   const std::function<PreparedMTLS()>& prepare);

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_INTERNAL_TLS_H_
