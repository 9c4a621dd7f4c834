#include "qova/modelcall/model_server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qova/jsontext/utf8.h"
#include "qova/modelcall/calls_on_grpc_threads.h"
#include "qova/modelcall/internal/worker_pool.h"

namespace qova::modelcall {
namespace {

// The workers of every model call in the process; never destroyed: workers may outlive main.
internal::WorkerPool& ModelWorkers() {
  static auto* pool = new internal::WorkerPool(kMaxModelWorkers);
  return *pool;
}

// What the reactor and the worker share. The call is finished exactly once: by the worker with
// the outcome, or earlier by gRPC's cancellation. Once finished, the reactor and the response
// buffer belong to gRPC again and are not touched.
class CallState {
 public:
  CallState(grpc::ServerUnaryReactor* reactor, grpc::ByteBuffer* response)
      : reactor_(reactor), response_(response) {}

  // Marks the call cancelled (for the model to see) and finishes it with CANCELLED.
  void Cancel() {
    cancelled_.store(true, std::memory_order_release);
    Finish(grpc::Status::CANCELLED, nullptr);
  }
  const std::atomic<bool>& cancelled() const { return cancelled_; }

  // The first caller wins; later ones return at once. Lock-free, so a reaction that gRPC runs
  // inline from within the winner's reactor Finish cannot deadlock on it.
  // A reply `body` is sent as it is (its slices are taken, not copied).
  void Finish(const grpc::Status& status, grpc::ByteBuffer* body) {
    if (finished_.exchange(true, std::memory_order_acq_rel)) return;
    if (body != nullptr) response_->Swap(body);
    reactor_->Finish(status);
  }

 private:
  std::atomic<bool> finished_{false};
  std::atomic<bool> cancelled_{false};
  grpc::ServerUnaryReactor* reactor_;
  grpc::ByteBuffer* response_;
};

class ExecReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit ExecReactor(grpc::ByteBuffer* response)
      : state_(std::make_shared<CallState>(this, response)) {}

  const std::shared_ptr<CallState>& state() const { return state_; }

  void OnCancel() override {
    std::shared_ptr<CallState> state = state_;  // Finish may run OnDone, which deletes this
    state->Cancel();
  }
  void OnDone() override { delete this; }
  // Both reactions are short and take no lock held elsewhere, so gRPC may run them on the thread
  // that completes the call instead of handing them to its executor thread (one thread switch
  // less per call).
  bool InternalInlineable() override { return true; }

 private:
  std::shared_ptr<CallState> state_;
};

// The room a joined body is given: its own size and about as much again as a reply is larger
// than its request. A reply usually echoes or transforms the request, and is written once the
// request has gone; with this room the reply's buffer fits where the joined body was, so a
// large call does not take fresh memory for both.
std::size_t JoinedRoom(std::size_t size) { return size + size / 32 + 64 * 1024; }

// The body's bytes in one piece: where they are when gRPC holds them in one slice, else copied
// into a buffer of our own. gRPC's slices are released either way.
WireRequest Flatten(grpc::ByteBuffer& body) {
  grpc::Slice single;
  if (body.TrySingleSlice(&single).ok()) {
    body.Clear();
    return WireRequest(std::move(single));
  }
  std::vector<grpc::Slice> slices;
  if (!body.Dump(&slices).ok()) return WireRequest();  // unreadable: read as an empty body
  body.Clear();
  std::size_t size = 0;
  for (const grpc::Slice& slice : slices) size += slice.size();
  std::unique_ptr<char[]> joined(new char[JoinedRoom(size)]);
  char* at = joined.get();
  for (grpc::Slice& slice : slices) {
    std::memcpy(at, slice.begin(), slice.size());
    at += slice.size();
    slice = grpc::Slice();  // each slice goes once copied
  }
  return WireRequest(std::move(joined), size);
}

// Checks the request's body and gives it with its fields' places.
Status ReadBody(grpc::ByteBuffer& body, WireRequest* request) {
  *request = Flatten(body);
  RequestFields fields;
  if (Status scanned = ScanRequest(request->body(), &fields); !scanned.ok()) return scanned;
  request->SetFields(fields);
  return Status::Ok();
}

// Replies up to this size are copied into one gRPC slice; in larger ones the response bytes are
// handed over as they are, between a slice before them and one after.
constexpr std::size_t kCopiedReplyLimit = 16 * 1024;

// Appends a length-delimited field's tag and length, as protocol buffers writes them.
void AppendFieldHead(int number, std::size_t length, std::string* out) {
  out->push_back(static_cast<char>(number << 3 | 2));
  std::uint64_t v = length;
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// The encoded proto.Response of `reply`, byte for byte what protobuf writes for it (fields in
// number order, empty ones left out, unknown fields last), as a gRPC message.
grpc::ByteBuffer MessageOf(WireReply&& reply) {
  const std::size_t size = reply.response != nullptr ? reply.response->size() : 0;
  std::string head;
  if (size > 0) AppendFieldHead(1, size, &head);
  std::string tail;
  if (!reply.type.empty()) {
    AppendFieldHead(2, reply.type.size(), &tail);
    tail += reply.type;
  }
  tail += reply.unknown_fields;
  if (size <= kCopiedReplyLimit) {
    if (size > 0) head += *reply.response;
    head += tail;
    grpc::Slice slice(head);
    return grpc::ByteBuffer(&slice, 1);
  }
  // The body slice keeps its own handle to the bytes until gRPC has sent them.
  auto* held = new any::ByteString(std::move(reply.response));
  grpc::Slice slices[3] = {grpc::Slice(head),
                           grpc::Slice(
                               const_cast<char*>((*held)->data()), size,
                               [](void* p) { delete static_cast<any::ByteString*>(p); }, held),
                           grpc::Slice(tail)};
  return grpc::ByteBuffer(slices, tail.empty() ? 2 : 3);
}

// The call this thread is serving, for CurrentCallCancellation, and, for a call served on
// gRPC's own thread, its context: until the handler returns, gRPC cannot tell the reactor of a
// cancellation, but the context sees it.
thread_local const std::shared_ptr<CallState>* current_call = nullptr;
thread_local grpc::CallbackServerContext* current_context = nullptr;

// Decodes, serves and encodes one call. What the call no longer needs is released as it goes
// (the body once decoded, the request as the serving object sees fit, the reply once encoded),
// so that a large payload is held as few times as possible at once.
void ServeCall(ModelServer* impl, grpc::ByteBuffer& body, const std::shared_ptr<CallState>& call,
               grpc::CallbackServerContext* inline_context) {
  CallState& state = *call;
  if (impl == nullptr) {
    state.Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no server for proto.Model"),
                 nullptr);
    return;
  }
  // A call whose stream ended before one whole message arrived (none at all, or a length
  // prefix that promised more than came) has no body; it is refused, not served as an empty
  // request.
  if (!body.Valid()) {
    state.Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                              "grpc: error unmarshalling request: no request message"),
                 nullptr);
    return;
  }
  WireRequest request;
  if (Status decoded = ReadBody(body, &request); !decoded.ok()) {
    state.Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                              "grpc: error unmarshalling request: " + decoded.error().message()),
                 nullptr);
    return;
  }
  std::optional<Result<WireReply>> reply;
  struct CurrentCall {
    CurrentCall(const std::shared_ptr<CallState>* call, grpc::CallbackServerContext* context) {
      current_call = call;
      current_context = context;
    }
    ~CurrentCall() {
      current_call = nullptr;
      current_context = nullptr;
    }
  } current(&call, inline_context);
  try {
    reply.emplace(impl->ExecWire(std::move(request)));
  } catch (const Error& e) {
    reply.emplace(e);
  } catch (const std::exception& e) {
    reply.emplace(Error(e.what()));
  } catch (...) {
    reply.emplace(Error("model call failed"));
  }
  if (!reply->ok()) {
    state.Finish(grpc::Status(grpc::StatusCode::UNKNOWN, reply->error().message()), nullptr);
    return;
  }
  if (!jsontext::internal::IsValidUTF8(reply->value().type)) {
    state.Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                              std::string("grpc: error while marshaling: ") + kInvalidUTF8),
                 nullptr);
    return;
  }
  grpc::ByteBuffer message = MessageOf(std::move(*reply).value());
  reply.reset();
  state.Finish(grpc::Status::OK, &message);
}

class ModelService final
    : public ::proto::Model::WithRawCallbackMethod_Exec<::proto::Model::Service> {
 public:
  // With `inline_calls`, up to MaxModelCallsOnGRPCThreads() calls at a time are served on
  // gRPC's threads and registered there.
  ModelService(std::shared_ptr<ModelServer> impl, CallsOnGRPCThreads* inline_calls)
      : impl_(std::move(impl)), inline_calls_(inline_calls) {}

  grpc::ServerUnaryReactor* Exec(grpc::CallbackServerContext* context,
                                 const grpc::ByteBuffer* request,
                                 grpc::ByteBuffer* response) override {
    auto* reactor = new ExecReactor(response);
    if (inline_calls_ != nullptr && TakeInlineSlot()) {
      // Handing the call to a worker costs a thread wake-up on the way in and one on the way
      // out, more than the whole call for a quick model. So up to MaxModelCallsOnGRPCThreads()
      // calls at a time run right here: slow ones hold at most that many of gRPC's threads, and
      // the calls that come meanwhile go to the workers. The registration lets an immediate
      // stop return without waiting for them.
      struct Registration {
        ModelService* service;
        grpc::CallbackServerContext* context;
        ~Registration() {
          service->inline_calls_->Remove(context);
          service->inline_in_flight_.fetch_sub(1, std::memory_order_release);
        }
      };
      inline_calls_->Add(context);
      Registration registration{this, context};
      // The body's slices are taken from gRPC's request, so they go as soon as it is decoded.
      // (The request is gRPC's own non-const object for this call; it only destroys it later.)
      grpc::ByteBuffer body;
      body.Swap(const_cast<grpc::ByteBuffer*>(request));
      ServeCall(impl_.get(), body, reactor->state(), context);
      return reactor;
    }
    // The worker takes the body's slices over from gRPC's request (which then holds none, so
    // they go as soon as the body is decoded), and keeps its own reference to the serving
    // object, so the call can run on after gRPC has finished with it.
    auto body = std::make_shared<grpc::ByteBuffer>();
    body->Swap(const_cast<grpc::ByteBuffer*>(request));
    ModelWorkers().Submit([impl = impl_, body = std::move(body), state = reactor->state()] {
      ServeCall(impl.get(), *body, state, nullptr);
    });
    return reactor;
  }

 private:
  // Claims one of the slots for calls served on gRPC's thread; false when all are taken.
  bool TakeInlineSlot() {
    std::size_t n = inline_in_flight_.load(std::memory_order_relaxed);
    while (n < inline_limit_) {
      if (inline_in_flight_.compare_exchange_weak(n, n + 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<ModelServer> impl_;
  CallsOnGRPCThreads* const inline_calls_;
  const std::size_t inline_limit_ = MaxModelCallsOnGRPCThreads();
  std::atomic<std::size_t> inline_in_flight_{0};
};

}  // namespace

Result<WireReply> ModelServer::ExecWire(WireRequest request) {
  ::proto::Request message;
  // The body has passed the same checks as DecodeRequest's, which protobuf accepts.
  if (!message.ParseFromArray(request.body().data(), static_cast<int>(request.body().size()))) {
    return Error(kInvalidWireFormat);
  }
  request.Release();
  return ExecToWire(std::move(message));
}

Result<WireReply> ModelServer::ExecToWire(::proto::Request request) {
  Result<::proto::Response> reply = Exec(std::move(request));
  if (!reply.ok()) return reply.error();
  ::proto::Response& r = reply.value();
  WireReply wire;
  // Moved, not copied: the handle takes over the string's buffer.
  wire.response = any::MakeBytes(std::move(*r.mutable_response()));
  wire.type = std::move(*r.mutable_type());
  const auto& unknown = r.GetReflection()->GetUnknownFields(r);
  if (!unknown.empty()) unknown.SerializeToString(&wire.unknown_fields);
  return wire;
}

std::size_t MaxModelCallsOnGRPCThreads() {
  // gRPC runs callback handlers on a fixed set of threads, half the configured processors and
  // from 2 to 16 of them; half of those, at least one, may be held by model calls, so that as
  // many again are left to read the connections and serve the other services.
  static const std::size_t limit = [] {
    const long processors = ::sysconf(_SC_NPROCESSORS_CONF);
    const long grpc_threads = std::clamp<long>(processors / 2, 2, 16);
    return static_cast<std::size_t>(std::max<long>(1, grpc_threads / 2));
  }();
  return limit;
}

CallCancellation CurrentCallCancellation() {
  if (current_call == nullptr || *current_call == nullptr) return CallCancellation();
  return CallCancellation(
      std::shared_ptr<const std::atomic<bool>>(*current_call, &(*current_call)->cancelled()));
}

bool CallCancelled() {
  if (current_context != nullptr && current_context->IsCancelled()) return true;
  return current_call != nullptr && *current_call != nullptr &&
         (*current_call)->cancelled().load(std::memory_order_acquire);
}

std::shared_ptr<grpc::Service> NewModelService(std::shared_ptr<ModelServer> impl) {
  return std::make_shared<ModelService>(std::move(impl), nullptr);
}

void RegisterModelServer(Server& server, std::shared_ptr<ModelServer> impl) {
  server.AddService(kModelServiceName, std::make_shared<ModelService>(
                                           std::move(impl), &server.calls_on_grpc_threads()));
}

}  // namespace qova::modelcall
