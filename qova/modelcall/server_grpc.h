// The plug-in's adapter of the kind "model": a ModelServer over a Model.
#ifndef QOVA_MODELCALL_SERVER_GRPC_H_
#define QOVA_MODELCALL_SERVER_GRPC_H_

#include <memory>
#include <utility>

#include "qova/any/error.h"
#include "qova/modelcall/model_server.h"
#include "qova/modelcall/plugin.h"

namespace qova::modelcall {

// The plug-in-side adapter: one incoming call -> one call of Impl's Exec, on the calling thread.
class ServerGRPC : public ModelServer {
 public:
  ServerGRPC() = default;
  explicit ServerGRPC(std::shared_ptr<Model> impl) : Impl(std::move(impl)) {}

  // Decodes the payload (`null` gives an absent list; an array its elements) and calls Impl.
  // A payload that does not decode, and the model's error, are returned unchanged; the model
  // is not called for the first. No model, or a model that gives neither a response nor an
  // error, is an error of the call. The payload is released once it has been decoded, before
  // the model runs.
  Result<::proto::Response> Exec(::proto::Request request) override;
  // The same, with the model's response bytes handed on in their handle, uncopied.
  Result<WireReply> ExecToWire(::proto::Request request) override;
  // The same, decoding the payload where it arrived, with no copy before.
  Result<WireReply> ExecWire(WireRequest request) override;

  std::shared_ptr<Model> Impl;
};

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_SERVER_GRPC_H_
