// The plug-in's side of "proto.Model": the server-side handler over a ModelServer, its worker
// threads and the cancellation a model may look at.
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
// Served through RegisterModelServer, up to MaxModelCallsOnGRPCThreads() calls at a time run on
// the gRPC callback thread that received them (no thread hand-off for them); every call that
// arrives while those run goes to a worker thread of its own (a pool that grows with the number of
// calls in flight, up to kMaxModelWorkers threads; calls beyond that wait for the next free
// worker). So slow calls hold at most half of gRPC's threads and delay neither other calls nor the
// process's other services. A
// call runs to its end even when the host cancels it or the server stops; its reply is then
// dropped, and an immediate Stop does not wait for it (see CallsOnGRPCThreads). NewModelService
// alone, without a Server to register with, serves every call on a worker.
#ifndef QOVA_MODELCALL_MODEL_SERVER_H_
#define QOVA_MODELCALL_MODEL_SERVER_H_

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "qova/any/error.h"
#include "qova/any/variant.h"
#include "qova/modelcall/model_service.h"
#include "qova/modelcall/server.h"

namespace qova::modelcall {

// The most worker threads that model calls run on, process-wide: what a host can make the
// plug-in start by keeping calls open.
inline constexpr std::size_t kMaxModelWorkers = 256;

// The most model calls that run on gRPC's own callback threads at once (at least 1): half of
// the threads gRPC has for them, which it makes from the number of processors.
std::size_t MaxModelCallsOnGRPCThreads();

// A reply on its way to the wire: the fields of a proto.Response, the "response" bytes held by
// a shared handle (absent means empty) so that they are sent from where they are, uncopied.
// `unknown_fields` is wire data written after the two fields (normally empty).
struct WireReply {
  any::ByteString response;
  std::string type;
  std::string unknown_fields;
};

// A request on its way in: the encoded body as it arrived, already checked, and where its
// fields are in it. The body is held until Release() or the end of the object. The views it
// gives are valid until then and until the object is moved: a small slice holds its bytes
// inline, so they move with it.
class WireRequest {
 public:
  WireRequest() = default;
  // A body in one slice of gRPC's, or joined from several into a buffer of our own (its first
  // `size` bytes), which the slice then owns.
  explicit WireRequest(grpc::Slice body) : slice_(std::move(body)) {}
  WireRequest(std::unique_ptr<char[]> body, std::size_t size)
      : slice_(
            body.get(), size, [](void* p) { delete[] static_cast<char*>(p); }, body.get()) {
    body.release();
  }

  std::string_view name() const { return Field(name_); }
  std::string_view payload() const { return Field(payload_); }
  std::string_view body() const {
    return std::string_view(reinterpret_cast<const char*>(slice_.begin()), slice_.size());
  }
  // Sets where the fields are: `fields` views into body() as it is now. They are kept as
  // places in the body, which stay right when the object moves.
  void SetFields(RequestFields fields) {
    name_ = PlaceOf(fields.name);
    payload_ = PlaceOf(fields.payload);
  }
  // Lets the body go (its memory too, unless gRPC still holds it); the views are empty after.
  void Release() {
    slice_ = grpc::Slice();
    name_ = payload_ = Place();
  }

 private:
  struct Place {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  Place PlaceOf(std::string_view field) const {
    if (field.empty()) return Place();
    return Place{static_cast<std::size_t>(field.data() - body().data()), field.size()};
  }
  std::string_view Field(const Place& place) const {
    return place.size == 0 ? std::string_view() : body().substr(place.offset, place.size);
  }

  grpc::Slice slice_;
  Place name_, payload_;
};

// What the plug-in side implements. Exec may run on many threads at once. The call's gRPC
// context is not handed over: a call outlives a host that stops waiting for it (the model may
// look at CallCancelled() to stop early).
class ModelServer {
 public:
  virtual ~ModelServer() = default;
  // The request is handed over: an implementation may release its fields as soon as it has
  // read them, so that a large payload is not held while the model runs.
  virtual Result<::proto::Response> Exec(::proto::Request request) = 0;
  // The same call with its reply as a WireReply; this is what the server calls. The default
  // calls Exec and moves the reply's fields over. An implementation whose reply bytes are in
  // a shared handle already gives them here, so that a large reply is never copied.
  virtual Result<WireReply> ExecToWire(::proto::Request request);
  // The same call on the request as it arrived; this is what the server calls. The default
  // fills a proto.Request from the body, lets the body go and calls ExecToWire. An
  // implementation that reads the fields where they are overrides it, so that a large payload
  // is not copied before it is decoded.
  virtual Result<WireReply> ExecWire(WireRequest request);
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
// handle learns of the cancellation once gRPC reports it to the call's reactor, which for a
// call served on gRPC's own thread is after the model returns: there CallCancelled, which also
// asks the call's context, sees it earlier.
CallCancellation CurrentCallCancellation();
// CurrentCallCancellation().Cancelled().
bool CallCancelled();

// The gRPC service object for "proto.Model", served by `impl`.
std::shared_ptr<grpc::Service> NewModelService(std::shared_ptr<ModelServer> impl);

// Registers "proto.Model", served by `impl`, on `server` (before it starts).
void RegisterModelServer(Server& server, std::shared_ptr<ModelServer> impl);

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_MODEL_SERVER_H_
