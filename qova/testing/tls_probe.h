// A raw TLS client for the plug-in's socket, for tests that must choose every detail of the
// client (versions, certificates) that gRPC's own client hides: a handshake, the HTTP/2
// preface, then one read. For tests only; links OpenSSL.
#ifndef QOVA_TESTING_TLS_PROBE_H_
#define QOVA_TESTING_TLS_PROBE_H_

#include <functional>
#include <string>

#include "qova/certs/certificates.h"

typedef struct ssl_ctx_st SSL_CTX;  // as <openssl/types.h> declares it

namespace qova::testing {

struct TLSOutcome {
  bool handshake_done = false;  // the client finished its side of the handshake
  bool http2_data = false;      // the server sent application data (HTTP/2)
  bool ended = false;           // the server ended the connection (not a read time-out)
  std::string error;            // OpenSSL's errors on the client side
  std::string Describe() const {
    return std::string(handshake_done ? "handshake done" : "handshake failed") +
           (http2_data ? ", HTTP/2 data received" : ", no HTTP/2 data") + "; " + error;
  }
};

// A TLS client over the Unix socket at `path` (ALPN "h2", server name "localhost", reads time
// out after 10 s): `configure` sets up its context, then the handshake, the HTTP/2 preface with
// an empty SETTINGS frame, and one read. Ignores SIGPIPE for the process: a refused peer must
// not kill the test.
TLSOutcome ProbeTLS(const std::string& path, const std::function<void(SSL_CTX*)>& configure);

// Makes `identity` the client's certificate and key; false when OpenSSL refuses either.
bool UseIdentity(SSL_CTX* ctx, const certs::KeyPair& identity);

}  // namespace qova::testing

#endif  // QOVA_TESTING_TLS_PROBE_H_
