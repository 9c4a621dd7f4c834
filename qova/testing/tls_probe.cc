/*
 * Connects to a Unix socket as a TLS client, sends the start of an HTTP/2 connection and reports
 * how the server reacted. The caller's configure function runs after the ALPN setting and before
 * the SSL object is made, so what it sets on the context applies to this connection. UseIdentity
 * is meant to be called from there to give the client a certificate.
 */
#include "qova/testing/tls_probe.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "qova/testing/unix_socket.h"

namespace qova::testing {

namespace {

// OpenSSL's queued errors, oldest first; empties the queue.
std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace

TLSOutcome ProbeTLS(const std::string& path, const std::function<void(SSL_CTX*)>& configure) {
  TLSOutcome out;
  ::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes with write(): a refused peer must not kill us
  const int fd = ConnectUnix(path);
  if (fd < 0) {
    out.error = "cannot connect";
    return out;
  }
  // Bounds each read at 10 seconds, so a silent server makes SSL_read fail with EAGAIN instead of
  // blocking for good.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // ALPN's wire form puts a length byte before each protocol name, hence 2 before "h2".
  static const unsigned char kALPN[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, kALPN, sizeof(kALPN));
  configure(ctx);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  // Drops errors left in this thread's queue, so that out.error tells only of the handshake and
  // what follows.
  ERR_clear_error();
  // In TLS 1.3 the client can finish before the server has checked its certificate, so a refusal
  // may show only at the read below.
  if (SSL_connect(ssl) == 1) {
    out.handshake_done = true;
    // The client preface, then a SETTINGS frame without settings (length 0, type 4, flags 0,
    // stream 0).
    static const char kHello[] =
        "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00";
    // The length is passed because the frame contains zero bytes, where a plain C string would
    // end; the 1 taken off is the literal's terminator.
    const std::string hello(kHello, sizeof(kHello) - 1);
    SSL_write(ssl, hello.data(), static_cast<int>(hello.size()));
    char buf[4096];
    // Cleared so that an old EAGAIN is not mistaken for a time-out when the server closes without
    // setting errno.
    errno = 0;
    int n = SSL_read(ssl, buf, sizeof(buf));
    out.http2_data = n > 0;
    out.ended = n <= 0 && errno != EAGAIN && errno != EWOULDBLOCK;
  } else {
    out.ended = true;
  }
  out.error = OpenSSLErrors();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

bool UseIdentity(SSL_CTX* ctx, const certs::KeyPair& identity) {
  // A memory BIO reads the PEM text in place, so identity must outlive it.
  BIO* cert_bio = BIO_new_mem_buf(identity.certificate_pem.data(),
                                  static_cast<int>(identity.certificate_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO* key_bio = BIO_new_mem_buf(identity.private_key_pem.data(),
                                 static_cast<int>(identity.private_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references by now, so these are released on success and failure
  // alike; the free functions accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return ok;
}

}  // namespace qova::testing
