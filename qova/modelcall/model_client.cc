#include "qova/modelcall/model_client.h"

#include <memory>
#include <string>
#include <utility>

#include "qova/jsontext/utf8.h"

namespace qova::modelcall {
namespace {

class StubModelClient final : public ModelClient {
 public:
  explicit StubModelClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : stub_(::proto::Model::NewStub(channel)) {}

  grpc::Status Exec(grpc::ClientContext* context, const ::proto::Request& request,
                    ::proto::Response* response) override {
    // protobuf would send an invalid name anyway (with a complaint on standard error), so the
    // check is made here.
    if (!jsontext::internal::IsValidUTF8(request.name())) {
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          std::string("grpc: error while marshaling: ") + kInvalidUTF8);
    }
    response->Clear();
    return stub_->Exec(context, request, response);
  }

 private:
  std::unique_ptr<::proto::Model::Stub> stub_;
};

}  // namespace

std::shared_ptr<ModelClient> NewModelClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_shared<StubModelClient>(std::move(channel));
}

}  // namespace qova::modelcall
