/*
 * Turns a parsed handshake line into the target, credentials and size limits of a gRPC channel,
 * and waits in short slices for such a channel to connect.
 */
#include "qova/host/internal/connection.h"

namespace qova::host::internal {

Result<Endpoint> MakeEndpoint(const HandshakeLine& line, const std::string& client_cert_pem,
                              const std::string& client_key_pem, int max_message_size) {
  Endpoint e;
  e.target = "unix:" + line.address;
  if (!client_cert_pem.empty()) {
    Result<std::string> server_pem = HandshakeCertificatePEM(line.certificate);
    if (!server_pem.ok()) return server_pem.error();
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = std::move(server_pem).value();
    ssl.pem_private_key = client_key_pem;
    ssl.pem_cert_chain = client_cert_pem;
    e.credentials = grpc::SslCredentials(ssl);
    // A socket path offers no host name to check, so the server certificate is verified against
    // the name localhost and must carry it.
    e.args.SetSslTargetNameOverride("localhost");
  } else {
    e.credentials = grpc::InsecureChannelCredentials();
  }
  e.args.SetMaxReceiveMessageSize(max_message_size < 0 ? -1 : max_message_size);
  e.args.SetMaxSendMessageSize(max_message_size < 0 ? -1 : max_message_size);
  return e;
}

Status WaitConnected(grpc::Channel& channel, const std::string& address,
                     std::chrono::steady_clock::time_point deadline,
                     const std::function<std::optional<Error>()>& abandon) {
  // Each failed slice asks abandon before it checks the deadline, so abandon's error wins when
  // both apply; the wait may overrun the deadline by about one slice.
  while (!channel.WaitForConnected(std::chrono::system_clock::now() +
                                   std::chrono::milliseconds(100))) {
    if (std::optional<Error> e = abandon()) return *e;
    if (std::chrono::steady_clock::now() > deadline) {
      return Error("cannot connect to the plugin at unix:" + address);
    }
  }
  return Status::Ok();
}

}  // namespace qova::host::internal
