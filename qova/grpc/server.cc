/*
 * Collects services and credentials on a gRPC builder, then turns them into one server on a Unix
 * socket. Until Start succeeds server_ stays null, which makes Wait and both stops return at once.
 * The destructor stops whatever still runs.
 */
#include "qova/grpc/server.h"

#include <chrono>
#include <utility>

#include "qova/grpc/library_logging.h"

namespace qova::grpc {

Server::Server() { SilenceLibraryLogging(); }

Server::~Server() { Stop(); }

void Server::SetCredentials(std::shared_ptr<::grpc::ServerCredentials> credentials) {
  credentials_ = std::move(credentials);
}

void Server::AddService(std::string full_name, std::shared_ptr<::grpc::Service> service) {
  // The builder takes only a raw pointer, so services_ must hold the ownership while the server
  // lives.
  builder_.RegisterService(service.get());
  names_.push_back(std::move(full_name));
  services_.push_back(std::move(service));
}

Status Server::Start(const std::string& path) {
  if (server_ != nullptr) return Error("server already started");
  std::shared_ptr<::grpc::ServerCredentials> credentials = credentials_;
  if (credentials == nullptr) credentials = ::grpc::InsecureServerCredentials();
  const std::string address = "unix:" + path;
  int selected_port = 0;
  builder_.AddListeningPort(address, credentials, &selected_port);
  server_ = builder_.BuildAndStart();
  // A port still at 0 means the bind failed; the reset keeps grpc_server() null afterwards.
  if (server_ == nullptr || selected_port == 0) {
    server_.reset();
    return Error("listen " + address + ": cannot listen on the socket path");
  }
  return Status::Ok();
}

void Server::Wait() {
  if (server_ != nullptr) server_->Wait();
}

void Server::Stop() {
  if (server_ == nullptr) return;
  // A deadline that has already passed makes gRPC cancel every pending call at once instead of
  // waiting for them.
  std::call_once(stop_once_, [this] { server_->Shutdown(std::chrono::system_clock::now()); });
}

void Server::GracefulStop() {
  if (server_ == nullptr) return;
  // Shares stop_once_ with Stop, so only the first of the two shuts down.
  std::call_once(stop_once_, [this] { server_->Shutdown(); });
}

}  // namespace qova::grpc
