// Test helpers: a "proto.Model" server on a Unix socket in a fresh temporary directory, raw
// calls that send any body, and a capture of descriptor 2.
//
// For tests only; header-only so that any test binary can use it.
#ifndef QOVA_GRPC_TEST_UTIL_H_
#define QOVA_GRPC_TEST_UTIL_H_

#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "qova/grpc/grpc.h"
#include "qova/grpc/model_service.h"
#include "qova/grpc/server.h"

namespace qova::grpc::testing {

// A broker that bindings of the kind "model" never use.
class UnusedBroker : public ConnectionBroker {
 public:
  std::uint32_t AllocateId() override { return 0; }
  Result<std::shared_ptr<Listener>> OpenListener(std::uint32_t) override {
    return Error("unused broker");
  }
  void ServeOnListener(std::uint32_t, ServerFactory) override {}
  Result<std::shared_ptr<::grpc::Channel>> Connect(std::uint32_t) override {
    return Error("unused broker");
  }
  Status Close() override { return Status::Ok(); }
};

// A started server carrying "proto.Model" and a channel to it.
class ModelServerFixture {
 public:
  // Serves `model` through the model binding.
  explicit ModelServerFixture(std::shared_ptr<Model> model) {
    Init([&](Server& server) {
      ModelGRPCPlugin binding(std::move(model));
      UnusedBroker broker;
      binding.RegisterOnServer(broker, server).ThrowIfError();
    });
  }
  // Serves `impl` directly.
  explicit ModelServerFixture(std::shared_ptr<ModelServer> impl) {
    Init([&](Server& server) { RegisterModelServer(server, std::move(impl)); });
  }
  ~ModelServerFixture() {
    server_->Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  Server& server() { return *server_; }
  const std::shared_ptr<::grpc::Channel>& channel() const { return channel_; }
  const std::string& socket_path() const { return path_; }

  // Sends `body` as the whole request message of "/proto.Model/Exec"; the reply's bytes go to
  // *reply.
  ::grpc::Status RawCall(const std::string& body, std::string* reply = nullptr) {
    ::grpc::GenericStub stub(channel_);
    ::grpc::ClientContext context;
    ::grpc::Slice slice(body);
    ::grpc::ByteBuffer request(&slice, 1);
    ::grpc::ByteBuffer response;
    std::promise<::grpc::Status> done;
    stub.UnaryCall(&context, kModelExecMethod, ::grpc::StubOptions(), &request, &response,
                   [&done](::grpc::Status s) { done.set_value(std::move(s)); });
    ::grpc::Status status = done.get_future().get();
    if (reply != nullptr) {
      reply->clear();
      std::vector<::grpc::Slice> slices;
      if (status.ok() && response.Dump(&slices).ok()) {
        for (const auto& s : slices)
          reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
    }
    return status;
  }

 private:
  template <class Register>
  void Init(Register&& register_services) {
    // Keep the gRPC library initialised for the whole test process: when the last gRPC object
    // goes away, gRPC shuts itself down synchronously, which can stall for seconds.
    [[maybe_unused]] static const bool initialised = (grpc_init(), true);
    std::string tmpl = (std::filesystem::temp_directory_path() / "qova-grpc-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw Error("mkdtemp failed");
    dir_ = tmpl;
    path_ = dir_ + "/plugin.sock";
    server_ = std::make_unique<Server>();
    register_services(*server_);
    server_->Start(path_).ThrowIfError();
    channel_ = ::grpc::CreateChannel("unix:" + path_, ::grpc::InsecureChannelCredentials());
  }

  std::string dir_;
  std::string path_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<::grpc::Channel> channel_;
};

// Redirects descriptor 2 into a temporary file while alive; Text() gives what was written.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  // Restores descriptor 2 and gives everything written to it meanwhile.
  std::string Text() {
    Restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace qova::grpc::testing

#endif  // QOVA_GRPC_TEST_UTIL_H_
