#include "qova/pluginserve/internal/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>

#include "grpc_stdio.grpc.pb.h"
#include "qova/modelcall/reaction_order.h"
#include "qova/pluginserve/internal/errno_text.h"

namespace qova::pluginserve {
namespace {

constexpr size_t kReadBufferSize = 4096;
constexpr size_t kChunkSize = 1024;

// Pipe indexes, in the order of the StdioData channels they map to.
constexpr int kStdout = 0;
constexpr int kStderr = 1;

class StreamReactor;

// The two hand-off points, one per pipe, and the calls waiting for a chunk. A copying thread
// that offers a chunk waits until a call has it; there is no queue. Invariant (under mu_): no
// call waits while a chunk is offered.
//
// For Drain it also knows where every byte is: still in a pipe (the copying thread is not busy
// and the pipe holds bytes), in a copying thread's buffer (busy), offered, in a write that has
// not completed (in flight), or sent.
class Exchange {
 public:
  enum class Take { kChunk, kWaiting, kCancelled };

  Exchange(int stdout_read, int stderr_read) : fds_{stdout_read, stderr_read} {}

  // Copying thread: hands `chunk` to one call, waiting until one takes it.
  void Offer(int pipe, std::string chunk);

  // A call that is ready for its next chunk: takes one that is offered (picking at random when
  // both pipes offer one), or else waits for the next offer. kCancelled once Cancel was called.
  // A chunk taken counts as a write in flight until WriteDone.
  Take TakeOrWait(StreamReactor* call, int* pipe, std::string* chunk);

  // Marks `call` as cancelled; true when it was waiting (and so had no write in flight).
  bool Cancel(StreamReactor* call);

  bool IsCancelled(StreamReactor* call);

  // Bookkeeping for Drain.
  void CallOpened();
  void CallDone();
  void WriteDone();
  // Copying thread: `busy` while it holds bytes read from its pipe that are not yet handed on.
  void SetBusy(int pipe, bool busy);
  // Copying thread: its pipe has ended; the descriptor is about to be closed.
  void SetClosed(int pipe);

  // Waits until everything in the pipes now has been sent on open calls or no call is open;
  // gives up when no write has completed for `stalled`, or after `limit`.
  void Drain(std::chrono::milliseconds stalled, std::chrono::milliseconds limit);

 private:
  bool SentAllLocked();

  std::mutex mu_;
  std::condition_variable taken_;
  std::condition_variable changed_;  // for Drain: a write completed, a call ended, a loop idled
  std::array<std::optional<std::string>, 2> offered_;
  std::deque<StreamReactor*> waiting_;
  std::minstd_rand random_{std::random_device{}()};
  const std::array<int, 2> fds_;
  std::array<bool, 2> busy_{false, false};
  std::array<bool, 2> closed_{false, false};
  int in_flight_ = 0;
  int open_calls_ = 0;
  std::uint64_t writes_done_ = 0;
};

// One "StreamStdio" call: sends each chunk it takes, until it is cancelled or a send fails.
class StreamReactor final : public grpc::ServerWriteReactor<plugin::StdioData> {
 public:
  explicit StreamReactor(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {
    exchange_->CallOpened();
    // The response headers go out at once, not with the first chunk: they tell the host that
    // its stream is open here, so that what is printed from then on reaches it even when the
    // host asks for Shutdown before any chunk was sent.
    modelcall::internal::BeforeOperation(this);
    StartSendInitialMetadata();
    Next();
  }

  // Sends `chunk`; called by the exchange or by Next, never while a write is in flight.
  void Deliver(int pipe, std::string chunk) {
    if (chunk.empty()) {
      exchange_->WriteDone();
      Next();
      return;
    }
    message_.set_channel(pipe == kStdout ? plugin::StdioData::STDOUT : plugin::StdioData::STDERR);
    message_.set_data(std::move(chunk));
    modelcall::internal::BeforeOperation(this);
    StartWrite(&message_);
  }

  void OnSendInitialMetadataDone(bool /*ok*/) override { modelcall::internal::InReaction(this); }

  void OnWriteDone(bool ok) override {
    modelcall::internal::InReaction(this);
    exchange_->WriteDone();
    if (!ok) {
      // The chunk is lost. A write fails when the call is cancelled or its connection is gone.
      End(exchange_->IsCancelled(this)
              ? grpc::Status::OK
              : grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send stdio data"));
      return;
    }
    Next();
  }

  void OnCancel() override {
    modelcall::internal::InReaction(this);
    if (exchange_->Cancel(this)) End(grpc::Status::OK);
    // Otherwise a write is in flight (or about to start) and fails, which finishes the call.
  }

  void OnDone() override {
    modelcall::internal::InReaction(this);
    exchange_->CallDone();
    delete this;
  }

 private:
  friend class Exchange;

  void Next() {
    int pipe = 0;
    std::string chunk;
    switch (exchange_->TakeOrWait(this, &pipe, &chunk)) {
      case Exchange::Take::kChunk:
        Deliver(pipe, std::move(chunk));
        break;
      case Exchange::Take::kCancelled:
        End(grpc::Status::OK);
        break;
      case Exchange::Take::kWaiting:
        break;
    }
  }

  void End(const grpc::Status& status) {
    modelcall::internal::BeforeOperation(this);
    Finish(status);
  }

  std::shared_ptr<Exchange> exchange_;
  plugin::StdioData message_;
  bool cancelled_ = false;  // guarded by the exchange's mutex
};

void Exchange::Offer(int pipe, std::string chunk) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!waiting_.empty()) {
    StreamReactor* call = waiting_.front();
    waiting_.pop_front();
    ++in_flight_;
    lock.unlock();
    call->Deliver(pipe, std::move(chunk));
    return;
  }
  offered_[pipe] = std::move(chunk);
  taken_.wait(lock, [&] { return !offered_[pipe].has_value(); });
}

Exchange::Take Exchange::TakeOrWait(StreamReactor* call, int* pipe, std::string* chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  if (call->cancelled_) return Take::kCancelled;
  const bool out = offered_[kStdout].has_value();
  const bool err = offered_[kStderr].has_value();
  if (!out && !err) {
    waiting_.push_back(call);
    return Take::kWaiting;
  }
  int picked = out && err ? static_cast<int>(random_() & 1) : (out ? kStdout : kStderr);
  *pipe = picked;
  *chunk = std::move(*offered_[picked]);
  offered_[picked].reset();
  ++in_flight_;
  taken_.notify_all();
  return Take::kChunk;
}

bool Exchange::Cancel(StreamReactor* call) {
  std::lock_guard<std::mutex> lock(mu_);
  // A call that is not waiting learns of it at its next TakeOrWait or failed write.
  call->cancelled_ = true;
  auto it = std::find(waiting_.begin(), waiting_.end(), call);
  if (it == waiting_.end()) return false;
  waiting_.erase(it);
  return true;
}

bool Exchange::IsCancelled(StreamReactor* call) {
  std::lock_guard<std::mutex> lock(mu_);
  return call->cancelled_;
}

void Exchange::CallOpened() {
  std::lock_guard<std::mutex> lock(mu_);
  ++open_calls_;
}

void Exchange::CallDone() {
  std::lock_guard<std::mutex> lock(mu_);
  --open_calls_;
  changed_.notify_all();
}

void Exchange::WriteDone() {
  std::lock_guard<std::mutex> lock(mu_);
  --in_flight_;
  ++writes_done_;
  changed_.notify_all();
}

void Exchange::SetBusy(int pipe, bool busy) {
  std::lock_guard<std::mutex> lock(mu_);
  busy_[pipe] = busy;
  if (!busy) changed_.notify_all();
}

void Exchange::SetClosed(int pipe) {
  std::lock_guard<std::mutex> lock(mu_);
  closed_[pipe] = true;
  busy_[pipe] = false;
  changed_.notify_all();
}

bool Exchange::SentAllLocked() {
  if (in_flight_ > 0 || offered_[kStdout] || offered_[kStderr]) return false;
  for (int pipe : {kStdout, kStderr}) {
    if (closed_[pipe]) continue;
    if (busy_[pipe]) return false;
    // A copying thread takes bytes out of its pipe only after it has marked itself busy under
    // mu_, so bytes the pipe holds now are counted here or there, never in neither.
    int pending = 0;
    if (::ioctl(fds_[pipe], FIONREAD, &pending) == 0 && pending > 0) return false;
  }
  return true;
}

void Exchange::Drain(std::chrono::milliseconds stalled, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  std::unique_lock<std::mutex> lock(mu_);
  std::uint64_t seen = writes_done_;
  auto progress = start;
  while (open_calls_ > 0 && !SentAllLocked()) {
    const auto now = std::chrono::steady_clock::now();
    if (writes_done_ != seen) {
      seen = writes_done_;
      progress = now;
    }
    if (now >= deadline || now - progress >= stalled) return;
    // Bytes arriving in a pipe wake nobody here, so the pipes are looked at every millisecond.
    changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(1)));
  }
}

// Reads one pipe until end of file or an error, offering each chunk in turn.
void CopyLoop(std::shared_ptr<Exchange> exchange, int pipe, int fd,
              std::shared_ptr<logging::Logger> logger) {
  std::array<char, kReadBufferSize> buffer;
  size_t start = 0;
  size_t end = 0;
  // The read end does not block: the thread waits in poll, so that Drain can tell bytes still in
  // the pipe (not busy) from bytes this thread has taken out of it (busy).
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (true) {
    if (start == end) {
      exchange->SetBusy(pipe, true);
      // The buffer is refilled only when empty, so no chunk mixes two reads of the pipe.
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        exchange->SetBusy(pipe, false);
        pollfd ready{fd, POLLIN, 0};
        (void)::poll(&ready, 1, -1);
        continue;
      }
      if (n == 0) {
        if (logger) logger->Debug("stdio EOF, exiting copy loop");
        break;
      }
      if (n < 0) {
        if (logger) {
          logger->Warn("error copying stdio data, stopping copy",
                       {"err", Error("read: " + ErrnoText(errno))});
        }
        break;
      }
      start = 0;
      end = static_cast<size_t>(n);
    }
    size_t n = std::min(kChunkSize, end - start);
    exchange->Offer(pipe, std::string(buffer.data() + start, n));
    start += n;
  }
  exchange->SetClosed(pipe);
  ::close(fd);
}

class StdioServiceImpl final : public StdioService {
 public:
  explicit StdioServiceImpl(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}

  // The replaced handles are unbuffered, so what the program wrote through them is in the pipes.
  // (No fflush here: a writer blocked on a full pipe holds its stream's lock.)
  void Drain(std::chrono::milliseconds stalled, std::chrono::milliseconds limit) override {
    exchange_->Drain(stalled, limit);
  }

  grpc::ServerWriteReactor<plugin::StdioData>* StreamStdio(
      grpc::CallbackServerContext* /*context*/,
      const ::google::protobuf::Empty* /*request*/) override {
    return new StreamReactor(exchange_);
  }

 private:
  std::shared_ptr<Exchange> exchange_;
};

// A stream buffer without its own buffering that writes into a C stream, so that the C++
// standard streams and the C ones share one destination and one order.
class FileStreamBuf final : public std::streambuf {
 public:
  explicit FileStreamBuf(std::FILE* file) : file_(file) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(c, file_) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), file_));
  }
  int sync() override { return std::fflush(file_) == 0 ? 0 : -1; }

 private:
  std::FILE* file_;
};

}  // namespace

Result<CapturePipes> MakeCapturePipes() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error("pipe: " + ErrnoText(errno));
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int saved = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Error("pipe: " + ErrnoText(saved));
  }
  return CapturePipes{out[0], out[1], err[0], err[1]};
}

namespace {
// The C stream `stdout` was before the handles were replaced; flushed when descriptor 1 moves.
std::FILE* replaced_stdout = nullptr;
}  // namespace

void RedirectStandardHandles(const CapturePipes& pipes) {
  // What the C++ streams hold goes to the C streams; standard output's own buffer stays in the
  // replaced C stream, to reach the host's pipe after the handshake line, as it always did.
  std::cout.flush();
  std::clog.flush();
  std::cerr.flush();
  std::fflush(stderr);
  // The streams stay in use until the process ends, so they are never freed.
  if (std::FILE* out = ::fdopen(pipes.stdout_write, "w")) {
    std::setvbuf(out, nullptr, _IONBF, 0);
    replaced_stdout = stdout;
    stdout = out;
    std::cout.rdbuf(new FileStreamBuf(out));
  }
  if (std::FILE* err = ::fdopen(pipes.stderr_write, "w")) {
    std::setvbuf(err, nullptr, _IONBF, 0);
    stderr = err;
    auto* buf = new FileStreamBuf(err);
    std::cerr.rdbuf(buf);
    std::clog.rdbuf(buf);
  }
}

void RedirectDescriptorOne(const CapturePipes& pipes) {
  std::fflush(replaced_stdout != nullptr ? replaced_stdout : stdout);
  // The host's pipe is kept open on a new descriptor, then descriptor 1 becomes the pipe.
  if (::fcntl(1, F_DUPFD_CLOEXEC, 3) >= 0) {
    while (::dup2(pipes.stdout_write, 1) < 0 && errno == EINTR) {
    }
  }
}

void RedirectStandardStreams(const CapturePipes& pipes) {
  RedirectStandardHandles(pipes);
  RedirectDescriptorOne(pipes);
}

std::shared_ptr<StdioService> NewStdioService(int stdout_read, int stderr_read,
                                              std::shared_ptr<logging::Logger> logger) {
  auto exchange = std::make_shared<Exchange>(stdout_read, stderr_read);
  // The copying threads run until their pipe ends, normally for the life of the process.
  std::thread(CopyLoop, exchange, kStdout, stdout_read, logger).detach();
  std::thread(CopyLoop, exchange, kStderr, stderr_read, logger).detach();
  return std::make_shared<StdioServiceImpl>(exchange);
}

}  // namespace qova::pluginserve
