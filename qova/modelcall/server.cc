#include "qova/modelcall/server.h"

#include <grpc/grpc.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "qova/modelcall/calls_on_grpc_threads.h"
#include "qova/modelcall/library_lifetime.h"
#include "qova/modelcall/library_logging.h"

namespace qova::modelcall {

Server::Server() : calls_on_grpc_threads_(std::make_unique<CallsOnGRPCThreads>()) {
  SilenceLibraryLogging();
  HoldLibraryForProcess();  // destroying the server must not tear gRPC down (and wait for it)
}

Server::~Server() {
  Stop();
  if (stopper_.joinable()) stopper_.join();
}

void CallsOnGRPCThreads::Add(grpc::CallbackServerContext* context) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(context);
}

void CallsOnGRPCThreads::Remove(grpc::CallbackServerContext* context) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.erase(std::find(calls_.begin(), calls_.end(), context));
}

bool CallsOnGRPCThreads::OnlyCancelledRemain() {
  std::lock_guard<std::mutex> lock(mu_);
  return !calls_.empty() &&
         std::all_of(calls_.begin(), calls_.end(),
                     [](grpc::CallbackServerContext* c) { return c->IsCancelled(); });
}

void Server::SetCredentials(std::shared_ptr<grpc::ServerCredentials> credentials) {
  credentials_ = std::move(credentials);
}

void Server::AddService(std::string full_name, std::shared_ptr<grpc::Service> service) {
  builder_.RegisterService(service.get());
  names_.push_back(std::move(full_name));
  services_.push_back(std::move(service));
}

Status Server::Start(const std::string& path) {
  // Calls may arrive, and a handler's thread may stop the server, as soon as gRPC has started:
  // a Stop from another thread waits here until the server is there to be stopped.
  std::lock_guard<std::mutex> lock(stop_mu_);
  if (server_ != nullptr) return Error("server already started");
  std::shared_ptr<grpc::ServerCredentials> credentials = credentials_;
  if (credentials == nullptr) credentials = grpc::InsecureServerCredentials();
  const std::string address = "unix:" + path;
  int selected_port = 0;
  builder_.AddListeningPort(address, credentials, &selected_port);
  server_ = builder_.BuildAndStart();
  if (server_ == nullptr || selected_port == 0) {
    server_.reset();
    return Error("listen " + address + ": cannot listen on the socket path");
  }
  path_ = path;
  return Status::Ok();
}

std::string Server::socket_path() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  return path_;
}

grpc::Server* Server::grpc_server() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  return server_.get();
}

void Server::Wait() {
  if (grpc_server() == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(stop_mu_);
    stop_cv_.wait(lock, [this] { return stop_begun_; });
  }
  AwaitStop();
}

void Server::Stop() {
  if (grpc_server() == nullptr) return;
  BeginStop(/*graceful=*/false);
  AwaitStop();
}

void Server::Stop(std::chrono::milliseconds grace) {
  if (grpc_server() == nullptr) return;
  BeginStop(/*graceful=*/false, grace);
  AwaitStop();
}

void Server::CancelAllCalls(std::chrono::milliseconds after) {
  if (grpc_server() == nullptr) return;
  std::chrono::steady_clock::time_point began;
  {
    // A shutdown begun on another thread a moment ago counts. Cancelling before gRPC's own
    // shutdown has run would cut the connections with an error instead of its GOAWAY.
    std::unique_lock<std::mutex> lock(stop_mu_);
    if (!stop_cv_.wait_for(lock, std::chrono::seconds(1),
                           [this] { return shutdown_began_.has_value(); })) {
      return;
    }
    began = *shutdown_began_;
  }
  std::this_thread::sleep_until(began + after);
  // The C core's own call for what the end of a shutdown's deadline does.
  grpc_server_cancel_all_calls(server_->c_server());
}

void Server::GracefulStop() {
  if (grpc_server() == nullptr) return;
  BeginStop(/*graceful=*/true);
  AwaitStop();
}

bool Server::StopFinished() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  return shut_down_;
}

void Server::BeginStop(bool graceful, std::chrono::milliseconds grace) {
  std::call_once(stop_once_, [this, graceful, grace] {
    {
      std::lock_guard<std::mutex> lock(stop_mu_);
      stop_begun_ = true;
      graceful_ = graceful;
    }
    stop_cv_.notify_all();
    auto shut_down = [this, graceful, deadline = std::chrono::system_clock::now() + grace] {
      {
        std::lock_guard<std::mutex> lock(stop_mu_);
        shutdown_began_ = std::chrono::steady_clock::now();
      }
      stop_cv_.notify_all();
      if (graceful) {
        server_->Shutdown();
      } else {
        // Once the deadline has passed gRPC cancels every pending call instead of waiting for
        // them (a deadline already passed: at once). It still waits for inline calls to return.
        server_->Shutdown(deadline);
      }
      {
        std::lock_guard<std::mutex> lock(stop_mu_);
        shut_down_ = true;
      }
      stop_cv_.notify_all();
    };
    try {
      stopper_ = std::thread(shut_down);
    } catch (const std::system_error&) {
      shut_down();  // no thread to be had: stop here, waiting for inline calls too
    }
  });
}

void Server::AwaitStop() {
  std::unique_lock<std::mutex> lock(stop_mu_);
  while (!shut_down_) {
    if (graceful_) {
      stop_cv_.wait(lock);
      continue;
    }
    // gRPC does not tell when it has cancelled a call whose handler is still running, so that
    // is looked at every millisecond while gRPC's shutdown is under way.
    if (calls_on_grpc_threads_->OnlyCancelledRemain()) return;
    stop_cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
}

}  // namespace qova::modelcall
