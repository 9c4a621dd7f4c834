// Connecting to the socket the handshake line names.
//
// Internal to the launcher.
#ifndef QOVA_HOST_INTERNAL_CONNECTION_H_
#define QOVA_HOST_INTERNAL_CONNECTION_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "qova/any/error.h"
#include "qova/host/handshake.h"
#include "qova/modelcall/library_lifetime.h"

namespace qova::host::internal {

// How to reach the plug-in: its address, the credentials and the channel arguments.
struct Endpoint {
  std::string target;  // "unix:" + path
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  grpc::ChannelArguments args;

  std::shared_ptr<grpc::Channel> NewChannel() const {
    qova::modelcall::HoldLibraryForProcess();  // releasing the channel must not tear gRPC down
    return grpc::CreateCustomChannel(target, credentials, args);
  }
};

// The endpoint of `line`: clear text, or mutual TLS with the client's PEM key pair trusting only
// the plug-in's certificate when `client_cert_pem` is not empty. Messages up to
// `max_message_size` bytes (negative: no limit) may be sent and received.
Result<Endpoint> MakeEndpoint(const HandshakeLine& line, const std::string& client_cert_pem,
                              const std::string& client_key_pem, int max_message_size);

// Waits until `channel` is connected. Fails with the error `abandon` gives (the plug-in ended,
// the start was cancelled), asked every 100 ms, or when `deadline` passes.
Status WaitConnected(grpc::Channel& channel, const std::string& address,
                     std::chrono::steady_clock::time_point deadline,
                     const std::function<std::optional<Error>()>& abandon);

}  // namespace qova::host::internal

#endif  // QOVA_HOST_INTERNAL_CONNECTION_H_
