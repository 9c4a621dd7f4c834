// Certificates for mutual TLS on the plug-in connection: a fresh self-signed certificate and
// key, reading certificates out of PEM text, checking a certificate against its key, and the
// encodings the handshake uses (DER to PEM, base64 without padding). Used by the serving layer
// (its server identity, the host's trust set) and by the host (its client identity, the
// plug-in's certificate from the handshake line).
//
// Thread-safety: every function may be called from any thread.
#ifndef QOVA_CERTS_CERTIFICATES_H_
#define QOVA_CERTS_CERTIFICATES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qova/any/error.h"

namespace qova::certs {

// A certificate and its key as PEM texts: one "CERTIFICATE" block and one "EC PRIVATE KEY"
// block (SEC 1).
struct KeyPair {
  std::string certificate_pem;
  std::string private_key_pem;
};

// Makes a self-signed certificate for "localhost", usable for client and server authentication:
// P-521 key, ECDSA-SHA512 signature, random 128-bit serial, valid from 30 seconds ago for
// 262980 hours, CA. The private key lives only in memory.
Result<KeyPair> GenerateCertificate();

// The trust set in `pem_text`: the DER bytes of every "CERTIFICATE" block that has no PEM
// headers and parses as an X.509 certificate, in order. Other blocks and text are skipped. Takes
// time linear in the length of the text.
std::vector<std::string> ParseCertificates(std::string_view pem_text);

// Loads a certificate and its private key from PEM and checks that they belong together.
// Gives the certificate's DER bytes.
Result<std::string> LoadKeyPair(const std::string& certificate_pem,
                                const std::string& private_key_pem);

// A certificate's DER bytes as one PEM "CERTIFICATE" block (64 base64 characters a line).
std::string CertificateDerToPem(std::string_view der);

// Standard base64 (with "+" and "/") without the trailing "=" characters, as the handshake
// line carries a certificate.
std::string Base64NoPadding(std::string_view bytes);
// The bytes of standard base64 text written without "=" padding; nullopt when a character is
// not in the alphabet or no text of that length can be such base64.
std::optional<std::string> DecodeBase64NoPadding(std::string_view text);

}  // namespace qova::certs

#endif  // QOVA_CERTS_CERTIFICATES_H_
