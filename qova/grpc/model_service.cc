#include "qova/grpc/model_service.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "qova/grpc/calls_on_grpc_threads.h"
#include "qova/jsontext/utf8.h"

namespace qova::grpc {
namespace {

// ---------------------------------------------------------------------------------------------
// Wire format.

// Reads protocol-buffers wire data, checking it as strictly as a conforming decoder does.
class WireReader {
 public:
  explicit WireReader(std::string_view data)
      : p_(reinterpret_cast<const std::uint8_t*>(data.data())), end_(p_ + data.size()) {}

  bool done() const { return p_ == end_; }

  bool ReadVarint(std::uint64_t* value) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      const std::uint8_t b = *p_++;
      if (i == 9 && b > 1) return false;  // more than 64 bits
      v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        *value = v;
        return true;
      }
    }
    return false;
  }

  // Reads a tag; fails on field number 0 or one beyond the largest allowed.
  bool ReadTag(std::uint32_t* number, int* wire_type) {
    std::uint64_t tag = 0;
    if (!ReadVarint(&tag)) return false;
    const std::uint64_t n = tag >> 3;
    if (n == 0 || n > kMaxFieldNumber) return false;
    *number = static_cast<std::uint32_t>(n);
    *wire_type = static_cast<int>(tag & 7);
    return true;
  }

  bool ReadLengthDelimited(std::string_view* out) {
    std::uint64_t len = 0;
    if (!ReadVarint(&len)) return false;
    if (len > static_cast<std::uint64_t>(end_ - p_)) return false;
    *out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
    p_ += len;
    return true;
  }

  // Skips the value of a field whose tag has just been read.
  bool SkipValue(std::uint32_t number, int wire_type, int depth) {
    switch (wire_type) {
      case 0: {
        std::uint64_t ignored = 0;
        return ReadVarint(&ignored);
      }
      case 1:
        return Skip(8);
      case 2: {
        std::string_view ignored;
        return ReadLengthDelimited(&ignored);
      }
      case 3: {  // a group: fields up to the matching end-group tag
        if (depth >= kMaxGroupDepth) return false;
        for (;;) {
          std::uint32_t n = 0;
          int wt = 0;
          if (!ReadTag(&n, &wt)) return false;
          if (wt == 4) return n == number;
          if (!SkipValue(n, wt, depth + 1)) return false;
        }
      }
      case 5:
        return Skip(4);
      default:  // an end-group tag outside a group, or a wire type that does not exist
        return false;
    }
  }

 private:
  static constexpr std::uint64_t kMaxFieldNumber = (1u << 29) - 1;
  static constexpr int kMaxGroupDepth = 100;

  bool Skip(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

const std::string& EmptyString() {
  static const auto* empty = new std::string;
  return *empty;
}

// ---------------------------------------------------------------------------------------------
// Worker threads for model calls.

// A pool that makes no task wait for another one while it has fewer than kMaxModelWorkers threads:
// when no worker is idle, a new one is started. At kMaxModelWorkers, tasks wait in line for the
// next free worker, so however many calls a host keeps open, the plug-in's threads stay bounded.
// Workers that stay idle for a while end. The pool lives until the process ends.
class WorkerPool {
 public:
  static WorkerPool& Get() {
    static auto* pool = new WorkerPool;  // never destroyed: workers may outlive main
    return *pool;
  }

  void Submit(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    if (threads_ >= kMaxModelWorkers) return;  // a busy worker takes it when it is done
    try {
      std::thread([this] { Work(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // No thread could be made. A busy worker will take the task when it is done; with no
      // worker at all, run it here rather than never.
      if (threads_ == 0) {
        std::function<void()> t = std::move(tasks_.back());
        tasks_.pop_back();
        lock.unlock();
        t();
      }
    }
  }

 private:
  static constexpr std::chrono::seconds kIdleTimeout{60};

  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      const bool got = cv_.wait_for(lock, kIdleTimeout, [this] { return !tasks_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before waiting again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::size_t idle_ = 0;                     // guarded by mu_
  std::size_t threads_ = 0;                  // guarded by mu_
};

// ---------------------------------------------------------------------------------------------
// The server-side call.

// What the reactor and the worker share. The call is finished exactly once: by the worker with
// the outcome, or earlier by gRPC's cancellation. Once finished, the reactor and the response
// buffer belong to gRPC again and are not touched.
class CallState {
 public:
  CallState(::grpc::ServerUnaryReactor* reactor, ::grpc::ByteBuffer* response)
      : reactor_(reactor), response_(response) {}

  // Marks the call cancelled (for the model to see) and finishes it with CANCELLED.
  void Cancel() {
    cancelled_.store(true, std::memory_order_release);
    Finish(::grpc::Status::CANCELLED, nullptr);
  }
  const std::atomic<bool>& cancelled() const { return cancelled_; }

  // The first caller wins; later ones return at once. Lock-free, so a reaction that gRPC runs
  // inline from within the winner's reactor Finish cannot deadlock on it.
  // A reply `body` is sent as it is (its slices are taken, not copied).
  void Finish(const ::grpc::Status& status, ::grpc::ByteBuffer* body) {
    if (finished_.exchange(true, std::memory_order_acq_rel)) return;
    if (body != nullptr) response_->Swap(body);
    reactor_->Finish(status);
  }

 private:
  std::atomic<bool> finished_{false};
  std::atomic<bool> cancelled_{false};
  ::grpc::ServerUnaryReactor* reactor_;
  ::grpc::ByteBuffer* response_;
};

class ExecReactor final : public ::grpc::ServerUnaryReactor {
 public:
  explicit ExecReactor(::grpc::ByteBuffer* response)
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

// Decodes the request's body and then releases its slices, before the model runs. A body in
// one slice is read where it is; one in several is first joined into one.
Status DecodeBody(::grpc::ByteBuffer& body, ::proto::Request* request) {
  ::grpc::Slice flat;
  if (!body.TrySingleSlice(&flat).ok() && !body.DumpToSingleSlice(&flat).ok()) {
    flat = ::grpc::Slice();  // unreadable: decoded as an empty body
  }
  body.Clear();
  return DecodeRequest(std::string_view(reinterpret_cast<const char*>(flat.begin()), flat.size()),
                       request);
}

// Replies up to this size are copied into gRPC's slice; larger ones are handed over as they are.
constexpr std::size_t kCopiedReplyLimit = 16 * 1024;

// The bytes of `text` as a one-slice message, taking over the text's buffer when it is large.
::grpc::ByteBuffer MessageOf(std::string&& text) {
  if (text.size() <= kCopiedReplyLimit) {
    ::grpc::Slice slice(text);
    return ::grpc::ByteBuffer(&slice, 1);
  }
  auto* owned = new std::string(std::move(text));
  ::grpc::Slice slice(
      owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return ::grpc::ByteBuffer(&slice, 1);
}

// The call this thread is serving, for CurrentCallCancellation, and, for a call served on
// gRPC's own thread, its context: until the handler returns, gRPC cannot tell the reactor of a
// cancellation, but the context sees it.
thread_local const std::shared_ptr<CallState>* current_call = nullptr;
thread_local ::grpc::CallbackServerContext* current_context = nullptr;

// Decodes, serves and encodes one call. What the call no longer needs is released as it goes
// (the body once decoded, the request as the serving object sees fit, the reply once encoded),
// so that a large payload is held as few times as possible at once.
void ServeCall(ModelServer* impl, ::grpc::ByteBuffer& body, const std::shared_ptr<CallState>& call,
               ::grpc::CallbackServerContext* inline_context) {
  CallState& state = *call;
  if (impl == nullptr) {
    state.Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "no server for proto.Model"),
                 nullptr);
    return;
  }
  // A call whose stream ended before one whole message arrived (none at all, or a length
  // prefix that promised more than came) has no body; it is refused, not served as an empty
  // request.
  if (!body.Valid()) {
    state.Finish(::grpc::Status(::grpc::StatusCode::INTERNAL,
                                "grpc: error unmarshalling request: no request message"),
                 nullptr);
    return;
  }
  ::proto::Request request;
  if (Status decoded = DecodeBody(body, &request); !decoded.ok()) {
    state.Finish(::grpc::Status(::grpc::StatusCode::INTERNAL,
                                "grpc: error unmarshalling request: " + decoded.error().message()),
                 nullptr);
    return;
  }
  std::optional<Result<::proto::Response>> reply;
  struct CurrentCall {
    CurrentCall(const std::shared_ptr<CallState>* call, ::grpc::CallbackServerContext* context) {
      current_call = call;
      current_context = context;
    }
    ~CurrentCall() {
      current_call = nullptr;
      current_context = nullptr;
    }
  } current(&call, inline_context);
  try {
    reply.emplace(impl->Exec(std::move(request)));
  } catch (const Error& e) {
    reply.emplace(e);
  } catch (const std::exception& e) {
    reply.emplace(Error(e.what()));
  } catch (...) {
    reply.emplace(Error("model call failed"));
  }
  if (!reply->ok()) {
    state.Finish(::grpc::Status(::grpc::StatusCode::UNKNOWN, reply->error().message()), nullptr);
    return;
  }
  Result<std::string> encoded = EncodeResponse(reply->value());
  reply.reset();
  if (!encoded.ok()) {
    state.Finish(::grpc::Status(::grpc::StatusCode::INTERNAL,
                                "grpc: error while marshaling: " + encoded.error().message()),
                 nullptr);
    return;
  }
  ::grpc::ByteBuffer message = MessageOf(std::move(encoded).value());
  state.Finish(::grpc::Status::OK, &message);
}

class ModelService final
    : public ::proto::Model::WithRawCallbackMethod_Exec<::proto::Model::Service> {
 public:
  // With `inline_calls`, one call at a time is served on gRPC's thread and registered there.
  ModelService(std::shared_ptr<ModelServer> impl, CallsOnGRPCThreads* inline_calls)
      : impl_(std::move(impl)), inline_calls_(inline_calls) {}

  ::grpc::ServerUnaryReactor* Exec(::grpc::CallbackServerContext* context,
                                   const ::grpc::ByteBuffer* request,
                                   ::grpc::ByteBuffer* response) override {
    auto* reactor = new ExecReactor(response);
    if (inline_calls_ != nullptr && !inline_busy_.exchange(true, std::memory_order_acquire)) {
      // Handing the call to a worker costs a thread wake-up on the way in and one on the way
      // out, more than the whole call for a quick model. So one call at a time runs right here:
      // a slow one holds only this one of gRPC's threads, and the calls that come meanwhile go
      // to the workers. The registration lets an immediate stop return without waiting for it.
      struct Registration {
        ModelService* service;
        ::grpc::CallbackServerContext* context;
        ~Registration() {
          service->inline_calls_->Remove(context);
          service->inline_busy_.store(false, std::memory_order_release);
        }
      };
      inline_calls_->Add(context);
      Registration registration{this, context};
      // The body's slices are taken from gRPC's request, so they go as soon as it is decoded.
      // (The request is gRPC's own non-const object for this call; it only destroys it later.)
      ::grpc::ByteBuffer body;
      body.Swap(const_cast<::grpc::ByteBuffer*>(request));
      ServeCall(impl_.get(), body, reactor->state(), context);
      return reactor;
    }
    // The worker takes the body's slices over from gRPC's request (which then holds none, so
    // they go as soon as the body is decoded), and keeps its own reference to the serving
    // object, so the call can run on after gRPC has finished with it.
    auto body = std::make_shared<::grpc::ByteBuffer>();
    body->Swap(const_cast<::grpc::ByteBuffer*>(request));
    WorkerPool::Get().Submit([impl = impl_, body = std::move(body), state = reactor->state()] {
      ServeCall(impl.get(), *body, state, nullptr);
    });
    return reactor;
  }

 private:
  std::shared_ptr<ModelServer> impl_;
  CallsOnGRPCThreads* const inline_calls_;
  std::atomic<bool> inline_busy_{false};
};

// ---------------------------------------------------------------------------------------------
// The client stub.

class StubModelClient final : public ModelClient {
 public:
  explicit StubModelClient(std::shared_ptr<::grpc::ChannelInterface> channel)
      : stub_(::proto::Model::NewStub(channel)) {}

  ::grpc::Status Exec(::grpc::ClientContext* context, const ::proto::Request& request,
                      ::proto::Response* response) override {
    // protobuf would send an invalid name anyway (with a complaint on standard error), so the
    // check is made here.
    if (!jsontext::internal::IsValidUTF8(request.name())) {
      return ::grpc::Status(::grpc::StatusCode::INTERNAL,
                            std::string("grpc: error while marshaling: ") + kInvalidUTF8);
    }
    response->Clear();
    return stub_->Exec(context, request, response);
  }

 private:
  std::unique_ptr<::proto::Model::Stub> stub_;
};

}  // namespace

const std::string& ModelFileDescriptorBytes() {
  static const std::string* bytes = [] {
    const google::protobuf::FileDescriptor* file =
        ::proto::Request::descriptor()->file();  // also makes sure the file is registered
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    file->CopyJsonNameTo(&proto);
    auto* out = new std::string;
    proto.SerializeToString(out);
    return out;
  }();
  return *bytes;
}

Status DecodeRequest(std::string_view body, ::proto::Request* request) {
  // A first pass checks the data with the exact rules and reasons of the contract; protobuf
  // then fills the message (keeping unknown fields) from data it is known to accept.
  WireReader reader(body);
  while (!reader.done()) {
    std::uint32_t number = 0;
    int wire_type = 0;
    if (!reader.ReadTag(&number, &wire_type)) return Error(kInvalidWireFormat);
    if (number == 1 && wire_type == 2) {
      std::string_view name;
      if (!reader.ReadLengthDelimited(&name)) return Error(kInvalidWireFormat);
      if (!jsontext::internal::IsValidUTF8(name)) return Error(kInvalidUTF8);
    } else if (!reader.SkipValue(number, wire_type, 0)) {
      return Error(kInvalidWireFormat);
    }
  }
  request->Clear();
  if (!request->ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    request->Clear();
    return Error(kInvalidWireFormat);
  }
  return Status::Ok();
}

Result<std::string> EncodeRequest(const ::proto::Request& request) {
  if (!jsontext::internal::IsValidUTF8(request.name())) return Error(kInvalidUTF8);
  return request.SerializeAsString();
}

Result<std::string> EncodeResponse(const ::proto::Response& response) {
  if (!jsontext::internal::IsValidUTF8(response.type())) return Error(kInvalidUTF8);
  return response.SerializeAsString();
}

const std::string& GetName(const ::proto::Request* request) {
  return request != nullptr ? request->name() : EmptyString();
}
const std::string& GetPayload(const ::proto::Request* request) {
  return request != nullptr ? request->payload() : EmptyString();
}
const std::string& GetResponse(const ::proto::Response* response) {
  return response != nullptr ? response->response() : EmptyString();
}
const std::string& GetType(const ::proto::Response* response) {
  return response != nullptr ? response->type() : EmptyString();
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

std::shared_ptr<::grpc::Service> NewModelService(std::shared_ptr<ModelServer> impl) {
  return std::make_shared<ModelService>(std::move(impl), nullptr);
}

void RegisterModelServer(Server& server, std::shared_ptr<ModelServer> impl) {
  server.AddService(kModelServiceName, std::make_shared<ModelService>(
                                           std::move(impl), &server.calls_on_grpc_threads()));
}

std::shared_ptr<ModelClient> NewModelClient(std::shared_ptr<::grpc::ChannelInterface> channel) {
  return std::make_shared<StubModelClient>(std::move(channel));
}

}  // namespace qova::grpc
