#include "qova/host/internal/relay.h"

#include <grpcpp/alarm.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "grpc_stdio.grpc.pb.h"
#include "qova/host/internal/calls_in_flight.h"
#include "qova/jsontext/json.h"

namespace qova::host::internal {
namespace {

logging::Level LevelFromName(std::string_view name) {
  if (name == "trace") return logging::Level::Trace;
  if (name == "debug") return logging::Level::Debug;
  if (name == "warn") return logging::Level::Warn;
  if (name == "error") return logging::Level::Error;
  return logging::Level::Info;
}

}  // namespace

void RelayRecord(logging::Logger& logger, std::string_view line) {
  Result<any::Variant> decoded = jsontext::DecodeJSONValue(line);
  if (!decoded.ok() || decoded->kind() != any::Kind::kPlainMap || !decoded->str_map()) {
    // Plain text that was not ended by a line feed (the version warnings) runs into the next
    // record; relay the two parts separately.
    size_t record = line.find("{\"@");
    if (record != std::string_view::npos && record > 0) {
      Result<any::Variant> tail = jsontext::DecodeJSONValue(line.substr(record));
      if (tail.ok() && tail->kind() == any::Kind::kPlainMap) {
        logger.Info(line.substr(0, record));
        RelayRecord(logger, line.substr(record));
        return;
      }
    }
    logger.Info(line);
    return;
  }
  const any::StrMapStorage& members = *decoded->str_map();
  logging::Level level = logging::Level::Info;
  std::string message;
  std::vector<std::string> keys;
  for (const auto& [key, value] : members) {
    if (key == "@level" && value.kind() == any::Kind::kText) {
      level = LevelFromName(value.text());
    } else if (key == "@message" && value.kind() == any::Kind::kText) {
      message = value.text();
    } else {
      // "@timestamp" among them: an argument replaces the logger's own stamp, so the record
      // keeps the time the plug-in wrote it.
      keys.push_back(key);
    }
  }
  std::sort(keys.begin(), keys.end());
  std::vector<logging::LogArg> args;
  for (const auto& key : keys) {
    args.emplace_back(any::Variant(key));
    args.emplace_back(members.at(key));
  }
  logger.LogVector(level, message, args);
}

OutputSink::OutputSink(const LaunchOptions& options, std::string_view stream,
                       std::shared_ptr<ProcessState> state)
    : callback_(stream == "stdout" ? options.on_stdout : options.on_stderr),
      logger_(options.logger),
      stream_(stream),
      state_(std::move(state)),
      lines_([this](std::string_view line) { Line(line); }) {}

void OutputSink::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (callback_) {
    callback_(data);
  } else {
    lines_.Append(data);
  }
}

void OutputSink::WriteLine(std::string_view line) {
  std::string with_feed(line);
  with_feed += '\n';
  Write(with_feed);
}

void OutputSink::Flush() {
  if (callback_) return;
  std::lock_guard<std::mutex> lock(mu_);
  lines_.Finish();
}

void OutputSink::Line(std::string_view line) {
  if (logger_ != nullptr) {
    logger_->Info(line, {"stream", std::string(stream_)});
  } else {
    state_->AddTail("[" + stream_ + "] " + std::string(line));
  }
}

// The call runs on a completion queue of its own, served by one thread. That thread waits in
// gRPC only while the host has no model call in flight on any plug-in (CallsInFlight); meanwhile
// the callers' own polling completes its operations, and it takes them every few milliseconds.
// (With gRPC's callback API instead, gRPC's callback threads would poll the host's connections all
// the time, and each call's reply would be read by one of them and handed to the caller.)
class StdioStream::Reader {
 public:
  Reader(std::shared_ptr<OutputSink> out, std::shared_ptr<OutputSink> err)
      : out_(std::move(out)), err_(std::move(err)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (thread_.joinable()) thread_.join();
  }

  void Begin(plugin::GRPCStdio::Stub& stub, grpc::ClientContext* context) {
    stream_ = stub.PrepareAsyncStreamStdio(context, request_, &queue_);
    stream_->StartCall(Tag(kStarted));
    stream_->ReadInitialMetadata(Tag(kHeaders));
    wake_id_ = HostCalls().Add([this] { Wake(); });
    thread_ = std::thread([this] { Serve(); });
  }

  bool WaitOpen(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return open_; });
  }

  // Waits for the call's end up to `timeout` (for ever when negative); true when it came.
  bool WaitDone(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (timeout.count() < 0) {
      cv_.wait(lock, [this] { return done_; });
      return true;
    }
    return cv_.wait_for(lock, timeout, [this] { return done_; });
  }

 private:
  enum Event : std::intptr_t { kStarted = 1, kHeaders, kRead, kFinished, kWoken };
  static void* Tag(Event e) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(e)); }

  // How long the thread waits in gRPC at a time while the host is idle, and how often it takes
  // what the callers' polling completed while calls are in flight.
  static constexpr auto kIdleWait = std::chrono::seconds(1);
  static constexpr auto kBusyCheck = std::chrono::milliseconds(2);

  // Takes the call's events until its end: after the headers a read is always pending, and the
  // next one goes out before a chunk is handed on.
  void Serve() {
    bool finished = false;
    while (!finished) {
      void* tag = nullptr;
      bool ok = false;
      grpc::CompletionQueue::NextStatus got;
      if (HostCalls().StartPolling()) {
        got = queue_.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kIdleWait);
        HostCalls().StopPolling();
      } else {
        // A deadline already past: what is there, without waiting for the connections.
        got = queue_.AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC));
        if (got == grpc::CompletionQueue::TIMEOUT) std::this_thread::sleep_for(kBusyCheck);
      }
      if (got == grpc::CompletionQueue::GOT_EVENT) finished = Handle(tag, ok);
    }
    // No wake may come now; one already set comes out of the queue before its end.
    HostCalls().Remove(wake_id_);
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    open_ = true;
    cv_.notify_all();
  }

  // One event of the call; true at its end.
  bool Handle(void* tag, bool ok) {
    switch (static_cast<Event>(reinterpret_cast<std::intptr_t>(tag))) {
      case kStarted:
        return false;  // a call that did not start fails its other operations
      case kWoken: {
        std::lock_guard<std::mutex> lock(wake_mu_);
        wake_set_ = false;
        return false;
      }
      case kHeaders:
        MarkOpen();
        if (ok) {
          stream_->Read(&buffers_[current_], Tag(kRead));
        } else {
          stream_->Finish(&status_, Tag(kFinished));
        }
        return false;
      case kRead: {
        MarkOpen();
        if (!ok) {
          out_->Flush();
          err_->Flush();
          stream_->Finish(&status_, Tag(kFinished));
          return false;
        }
        plugin::StdioData& got = buffers_[current_];
        current_ ^= 1;
        stream_->Read(&buffers_[current_], Tag(kRead));
        if (got.channel() == plugin::StdioData::STDOUT) out_->Write(got.data());
        if (got.channel() == plugin::StdioData::STDERR) err_->Write(got.data());
        return false;
      }
      case kFinished:
        return true;
    }
    return false;
  }

  // Makes the thread's wait in gRPC return: an alarm due at once, on the call's queue.
  void Wake() {
    std::lock_guard<std::mutex> lock(wake_mu_);
    if (wake_set_) return;
    wake_set_ = true;
    alarm_.Set(&queue_, gpr_now(GPR_CLOCK_MONOTONIC), Tag(kWoken));
  }

  void MarkOpen() {
    std::lock_guard<std::mutex> lock(mu_);
    if (open_) return;
    open_ = true;
    cv_.notify_all();
  }

  std::shared_ptr<OutputSink> out_, err_;
  google::protobuf::Empty request_;
  grpc::CompletionQueue queue_;
  std::unique_ptr<grpc::ClientAsyncReader<plugin::StdioData>> stream_;
  // Only the serving thread touches these after Begin.
  plugin::StdioData buffers_[2];
  int current_ = 0;
  grpc::Status status_;
  std::uint64_t wake_id_ = 0;  // in HostCalls()
  std::mutex wake_mu_;         // guards the alarm
  grpc::Alarm alarm_;
  bool wake_set_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool open_ = false;  // the plug-in has the call open (or it ended)
};

StdioStream::StdioStream(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<OutputSink> out,
                         std::shared_ptr<OutputSink> err)
    : context_(std::make_unique<grpc::ClientContext>()),
      reader_(std::make_shared<Reader>(std::move(out), std::move(err))) {
  auto stub = plugin::GRPCStdio::NewStub(channel);
  reader_->Begin(*stub, context_.get());
}

StdioStream::~StdioStream() { Stop(std::chrono::milliseconds(0)); }

bool StdioStream::WaitOpen(std::chrono::milliseconds timeout) {
  return reader_ == nullptr || reader_->WaitOpen(timeout);
}

void StdioStream::Stop(std::chrono::milliseconds timeout) {
  if (reader_ == nullptr) return;
  if (!reader_->WaitDone(timeout)) {
    context_->TryCancel();
    reader_->WaitDone(std::chrono::milliseconds(-1));
  }
  reader_.reset();  // joins the serving thread, which ends once the call has
}

}  // namespace qova::host::internal
