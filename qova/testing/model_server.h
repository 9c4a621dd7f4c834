// A "proto.Model" server on a Unix socket in a fresh temporary directory, and raw calls of its
// Exec method that send any body. For tests only.
#ifndef QOVA_TESTING_MODEL_SERVER_H_
#define QOVA_TESTING_MODEL_SERVER_H_

#include <grpc/grpc.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "qova/modelcall/grpc.h"
#include "qova/modelcall/model_server.h"
#include "qova/modelcall/server.h"
#include "qova/testing/temp_dir.h"

namespace qova::testing {

// Sends `body` as the whole request message of "/proto.Model/Exec" on `channel` through the
// gRPC library and waits for the answer, with `timeout` as the call's deadline when it is not
// zero; the reply's bytes go to *reply (empty unless the call succeeded).
inline grpc::Status RawExec(const std::shared_ptr<grpc::Channel>& channel, const std::string& body,
                            std::string* reply = nullptr, std::chrono::milliseconds timeout = {}) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  if (timeout.count() > 0) context.set_deadline(std::chrono::system_clock::now() + timeout);
  grpc::Slice slice(body);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, modelcall::kModelExecMethod, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  grpc::Status status = done.get_future().get();
  if (reply != nullptr) {
    reply->clear();
    std::vector<grpc::Slice> slices;
    if (status.ok() && response.Dump(&slices).ok()) {
      for (const auto& s : slices)
        reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  return status;
}

// A broker that bindings of the kind "model" never use.
class UnusedBroker : public modelcall::ConnectionBroker {
 public:
  std::uint32_t AllocateId() override { return 0; }
  Result<std::shared_ptr<modelcall::Listener>> OpenListener(std::uint32_t) override {
    return Error("unused broker");
  }
  void ServeOnListener(std::uint32_t, modelcall::ServerFactory) override {}
  Result<std::shared_ptr<grpc::Channel>> Connect(std::uint32_t) override {
    return Error("unused broker");
  }
  Status Close() override { return Status::Ok(); }
};

// A started server carrying "proto.Model" and a channel to it.
class ModelServerFixture {
 public:
  // Serves `model` through the model binding.
  explicit ModelServerFixture(std::shared_ptr<modelcall::Model> model) {
    Init([&](modelcall::Server& server) {
      modelcall::ModelGRPCPlugin binding(std::move(model));
      UnusedBroker broker;
      binding.RegisterOnServer(broker, server).ThrowIfError();
    });
  }
  // Serves `impl` directly.
  explicit ModelServerFixture(std::shared_ptr<modelcall::ModelServer> impl) {
    Init([&](modelcall::Server& server) {
      modelcall::RegisterModelServer(server, std::move(impl));
    });
  }
  ~ModelServerFixture() { server_->Stop(); }

  modelcall::Server& server() { return *server_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  const std::string& socket_path() const { return path_; }

  // Sends `body` as the whole request message of "/proto.Model/Exec"; the reply's bytes go to
  // *reply.
  grpc::Status RawCall(const std::string& body, std::string* reply = nullptr) {
    return RawExec(channel_, body, reply);
  }

 private:
  template <class Register>
  void Init(Register&& register_services) {
    // Keep the gRPC library initialised for the whole test process: when the last gRPC object
    // goes away, gRPC shuts itself down synchronously, which can stall for seconds.
    [[maybe_unused]] static const bool initialised = (grpc_init(), true);
    if (dir_.path().empty()) throw Error("cannot make a temporary directory");
    path_ = dir_.path() + "/plugin.sock";
    server_ = std::make_unique<modelcall::Server>();
    register_services(*server_);
    server_->Start(path_).ThrowIfError();
    channel_ = grpc::CreateChannel("unix:" + path_, grpc::InsecureChannelCredentials());
  }

  TempDir dir_{"qova-grpc"};
  std::string path_;
  std::unique_ptr<modelcall::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace qova::testing

#endif  // QOVA_TESTING_MODEL_SERVER_H_
