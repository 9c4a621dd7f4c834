#include "qova/pluginserve/internal/tls.h"

#include <memory>
#include <string>
#include <utility>

namespace qova::pluginserve {

modelcall::ServerOption TLSSettings::ServerOption() const {
  return [creds = server_credentials](modelcall::Server& server) { server.SetCredentials(creds); };
}

namespace {

// MakeTLSSettings for an identity that LoadKeyPair has already checked, giving `der`.
Result<std::shared_ptr<TLSSettings>> SettingsFromLoaded(const certs::KeyPair& identity,
                                                        std::string der,
                                                        const std::vector<std::string>& trust_der) {
  std::string roots;
  for (const std::string& cert : trust_der) roots += certs::CertificateDerToPem(cert);
  if (roots.empty()) {
    // gRPC reads empty roots as "use the default roots" (for channels at least). An empty trust
    // set therefore becomes a root whose key is thrown away at once, so that no certificate can
    // ever verify against it, on either side.
    Result<certs::KeyPair> unusable = certs::GenerateCertificate();
    if (!unusable.ok()) return unusable.error();
    roots = unusable->certificate_pem;
  }

  auto settings = std::make_shared<TLSSettings>();
  grpc::SslServerCredentialsOptions server_options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  server_options.pem_root_certs = roots;
  server_options.pem_key_cert_pairs.push_back({identity.private_key_pem, identity.certificate_pem});
  settings->server_credentials = grpc::SslServerCredentials(server_options);

  grpc::SslCredentialsOptions client_options;
  client_options.pem_root_certs = roots;
  client_options.pem_private_key = identity.private_key_pem;
  client_options.pem_cert_chain = identity.certificate_pem;
  settings->client_credentials = grpc::SslCredentials(client_options);
  settings->certificate_der = std::move(der);
  return settings;
}

}  // namespace

Result<std::shared_ptr<TLSSettings>> MakeTLSSettings(const certs::KeyPair& identity,
                                                     const std::vector<std::string>& trust_der) {
  Result<std::string> der = certs::LoadKeyPair(identity.certificate_pem, identity.private_key_pem);
  if (!der.ok()) return der.error();
  return SettingsFromLoaded(identity, std::move(der.value()), trust_der);
}

PreparedMTLS PrepareAutoMTLS(std::string_view client_cert) {
  PreparedMTLS out;
  out.trust = certs::ParseCertificates(client_cert);
  out.identity = certs::GenerateCertificate();
  if (!out.identity.ok()) return out;
  // The pair was made by this process a moment ago, so it is not read back through the crypto
  // library's decoders (a millisecond of start-up): the certificate's DER comes straight from
  // its PEM block, and gRPC checks the key against the certificate when the server starts.
  std::vector<std::string> der = certs::ParseCertificates(out.identity->certificate_pem);
  if (der.size() != 1) {
    out.loaded = Error("reading certificate: the generated certificate does not parse");
    return out;
  }
  out.settings = SettingsFromLoaded(out.identity.value(), std::move(der.front()), out.trust);
  return out;
}

Result<AutoMTLS> ConfigureAutoMTLS(std::string_view client_cert, logging::Logger& logger) {
  return ConfigureAutoMTLS(client_cert, logger,
                           [client_cert] { return PrepareAutoMTLS(client_cert); });
}

Result<AutoMTLS> ConfigureAutoMTLS(std::string_view client_cert, logging::Logger& logger,
                                   const std::function<PreparedMTLS()>& prepare) {
  if (client_cert.empty()) return AutoMTLS{};
  logger.Info("configuring server automatic mTLS");

  PreparedMTLS prepared = prepare();
  if (prepared.trust.empty()) {
    logger.Error("client cert provided but failed to parse", {"cert", std::string(client_cert)});
  }
  if (!prepared.identity.ok()) {
    logger.Error("failed to generate client certificate", {"error", prepared.identity.error()});
    return prepared.identity.error();
  }
  if (!prepared.loaded.ok()) {
    logger.Error("failed to parse client certificate", {"error", prepared.loaded.error()});
    return prepared.loaded.error();
  }
  if (!prepared.settings.ok()) {
    logger.Error("failed to generate client certificate", {"error", prepared.settings.error()});
    return prepared.settings.error();
  }
  AutoMTLS out;
  out.certificate_field = certs::Base64NoPadding((*prepared.settings)->certificate_der);
  out.settings = std::move(prepared.settings.value());
  return out;
}

}  // namespace qova::pluginserve
