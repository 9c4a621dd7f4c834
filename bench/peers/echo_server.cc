// A deliberately minimal gRPC echo server on a Unix socket: the same gRPC library as the
// plug-in, one bytes-in/bytes-out unary method, no JSON and no framework services.
//
// Usage: echo_server SOCKET_PATH [SERVER_CERT_PEM SERVER_KEY_PEM CLIENT_CERT_PEM]
// With the three files it serves mutual TLS: it presents the given certificate and requires a
// client certificate signed by (or equal to) CLIENT_CERT_PEM. Prints "ready" on standard output
// once listening and serves until standard input closes, then stops at once.
#include <grpcpp/grpcpp.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "peers/echo.grpc.pb.h"
#include "serve_until_closed.h"

namespace {

class EchoService final : public qovabench::Echo::CallbackService {
  grpc::ServerUnaryReactor* Echo(grpc::CallbackServerContext* ctx, const qovabench::Blob* req,
                                 qovabench::Blob* resp) override {
    resp->set_data(req->data());
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

bool ReadFile(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::cerr
        << "usage: echo_server SOCKET_PATH [SERVER_CERT_PEM SERVER_KEY_PEM CLIENT_CERT_PEM]\n";
    return 2;
  }
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (argc == 5) {
    grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
    if (!ReadFile(argv[2], &pair.cert_chain) || !ReadFile(argv[3], &pair.private_key) ||
        !ReadFile(argv[4], &ssl.pem_root_certs)) {
      std::cerr << "echo_server: cannot read the certificate files\n";
      return 1;
    }
    ssl.pem_key_cert_pairs.push_back(std::move(pair));
    creds = grpc::SslServerCredentials(ssl);
  }
  EchoService service;
  return qovabench::ServeUntilStdinCloses("echo_server", argv[1], &service, std::move(creds));
}
