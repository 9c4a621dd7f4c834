// The "proto.Model" service on both sides of the wire: the registered file descriptor, the
// request and reply codecs, the server-side handler and the client stub.
//
// The server takes each request body as raw bytes and decodes it itself, so that what a host
// sees for a body that does not decode, a serving object's error and a reply that cannot be
// encoded is fixed by this code and not by the gRPC library:
//
//   body is not a valid proto.Request   INTERNAL "grpc: error unmarshalling request: " + reason
//   the stream ended without a message  INTERNAL "grpc: error unmarshalling request: no request
//                                        message" (also a length prefix longer than the data)
//   the serving object gives an error   UNKNOWN  the error's message, unchanged
//   the reply's "type" is not UTF-8     INTERNAL "grpc: error while marshaling: " + reason
//   otherwise                           OK with the encoded proto.Response
//
// Messages larger than the server's receive limit (4194304 bytes by default) are refused by
// gRPC itself with RESOURCE_EXHAUSTED before this code runs.
//
// Served through RegisterModelServer, one call at a time runs on the gRPC callback thread that
// received it (no thread hand-off for a lone call); every call that arrives while that one runs
// goes to a worker thread of its own (a pool that grows with the number of calls in flight, up to
// kMaxModelWorkers threads; calls beyond that wait for the next free worker). So a slow call holds
// at most one of gRPC's threads and delays neither other calls nor the process's other services. A
// call runs to its end even when the host cancels it or the server stops; its reply is then
// dropped, and an immediate Stop does not wait for it (see CallsOnGRPCThreads). NewModelService
// alone, without a Server to register with, serves every call on a worker.
#ifndef QOVA_GRPC_MODEL_SERVICE_H_
#define QOVA_GRPC_MODEL_SERVICE_H_

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "model.grpc.pb.h"
#include "model.pb.h"
#include "qova/any/error.h"
#include "qova/grpc/server.h"

namespace qova::grpc {

// The full names of the service and its one method.
inline constexpr char kModelServiceName[] = "proto.Model";
inline constexpr char kModelExecMethod[] = "/proto.Model/Exec";

// The most worker threads that model calls run on, process-wide: what a host can make the
// plug-in start by keeping calls open.
inline constexpr std::size_t kMaxModelWorkers = 256;

// The reason given for a text field that is not valid UTF-8, when decoding and encoding.
inline constexpr char kInvalidUTF8[] = "string field contains invalid UTF-8";
// The reason given for a body that is not well-formed protocol-buffers wire data.
inline constexpr char kInvalidWireFormat[] = "proto: cannot parse invalid wire-format data";

// The serialized FileDescriptorProto of "model.proto" as served to hosts: protoc's own
// descriptor with every field's JSON name filled in (201 bytes).
const std::string& ModelFileDescriptorBytes();

// Decodes a request body. Fields may come in any order; the last occurrence of a field wins;
// fields the contract does not define are kept in the message and otherwise ignored. An empty
// body is an empty request. On failure the error's message is the reason alone
// (kInvalidUTF8 or kInvalidWireFormat).
Status DecodeRequest(std::string_view body, ::proto::Request* request);

// Encodes a message in field-number order. Fails with kInvalidUTF8 when a text field is not
// valid UTF-8.
Result<std::string> EncodeRequest(const ::proto::Request& request);
Result<std::string> EncodeResponse(const ::proto::Response& response);

// Field accessors that also accept an absent message (null), giving empty text or bytes.
const std::string& GetName(const ::proto::Request* request);
const std::string& GetPayload(const ::proto::Request* request);
const std::string& GetResponse(const ::proto::Response* response);
const std::string& GetType(const ::proto::Response* response);

// What the plug-in side implements. Exec may run on many threads at once. The call's gRPC
// context is not handed over: a call outlives a host that stops waiting for it (the model may
// look at CallCancelled() to stop early).
class ModelServer {
 public:
  virtual ~ModelServer() = default;
  // The request is handed over: an implementation may release its fields as soon as it has
  // read them, so that a large payload is not held while the model runs.
  virtual Result<::proto::Response> Exec(::proto::Request request) = 0;
};

// Cancellation of the model call being served, for a model that wants to stop early. A call is
// cancelled when the host cancels it, its deadline passes or the server stops; its reply is then
// dropped whatever the model does. The handle is cheap to copy and may be read from any thread.
class CallCancellation {
 public:
  CallCancellation() = default;  // never cancelled
  explicit CallCancellation(std::shared_ptr<const std::atomic<bool>> flag)
      : flag_(std::move(flag)) {}
  bool Cancelled() const { return flag_ != nullptr && flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<const std::atomic<bool>> flag_;
};

// The cancellation of the call that this thread is serving (inside ModelServer::Exec and so
// inside the model's Exec); outside a call, a handle that never reports cancellation. The
// handle learns of the cancellation once gRPC reports it to the call's reactor, which for the
// one call served on gRPC's own thread is after the model returns: there CallCancelled, which
// also asks the call's context, sees it earlier.
CallCancellation CurrentCallCancellation();
// CurrentCallCancellation().Cancelled().
bool CallCancelled();

// The gRPC service object for "proto.Model", served by `impl`.
std::shared_ptr<::grpc::Service> NewModelService(std::shared_ptr<ModelServer> impl);

// Registers "proto.Model", served by `impl`, on `server` (before it starts).
void RegisterModelServer(Server& server, std::shared_ptr<ModelServer> impl);

// What the host side calls. Per-call options (deadline, metadata, wait-for-ready) travel in the
// ClientContext. Thread-safe.
class ModelClient {
 public:
  virtual ~ModelClient() = default;
  // Invokes "/proto.Model/Exec". On a non-OK status `response` holds nothing meaningful. A
  // request that cannot be encoded fails here, before anything is sent, with INTERNAL
  // "grpc: error while marshaling: " + the reason.
  virtual ::grpc::Status Exec(::grpc::ClientContext* context, const ::proto::Request& request,
                              ::proto::Response* response) = 0;
};

// A ModelClient that sends its calls over `channel` and holds nothing else.
std::shared_ptr<ModelClient> NewModelClient(std::shared_ptr<::grpc::ChannelInterface> channel);

}  // namespace qova::grpc

#endif  // QOVA_GRPC_MODEL_SERVICE_H_
