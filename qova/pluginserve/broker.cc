#include "qova/pluginserve/broker.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <grpcpp/alarm.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <string>
#include <utility>

#include "qova/logging/write_all.h"
#include "qova/pluginserve/listener.h"

namespace qova::pluginserve {

using ::plugin::ConnInfo;

namespace {

// Writes "YYYY/MM/DD HH:MM:SS [ERR] plugin: plugin acceptAndServe error: <text>\n" in local
// time to descriptor 2 with one write.
void WriteAcceptAndServeError(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
  std::string line(stamp, n);
  line += " [ERR] plugin: plugin acceptAndServe error: ";
  line += text;
  line += '\n';
  logging::WriteAll(2, line);  // nothing is left to tell about a failure
}

Error BrokerClosed() { return Error("broker closed"); }

// Asks the allocator to give freed memory back to the system. glibc keeps small freed blocks in
// its arenas and shrinks a heap only from its top, so the many small entries of a flood would
// stay resident long after they are gone.
void ReturnFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

template <class T>
void Erase(std::deque<T>& items, const T& item) {
  items.erase(std::remove(items.begin(), items.end(), item), items.end());
}

}  // namespace

// An item of the outgoing hand-off: the message and the slot for the result of writing it.
struct StreamEndpoint::Outgoing {
  ConnInfo info;
  std::optional<Status> reply;
};

// One "StartStream" call. Its read side hands each message from the host to the endpoint's
// receiver and reads the next one only after it was taken; its write side takes one
// outgoing item at a time. All state is guarded by the endpoint's mutex; gRPC never runs a
// reaction on the thread that starts an operation, so operations are started under it.
class BrokerStream final : public ::grpc::ServerBidiReactor<ConnInfo, ConnInfo> {
 public:
  BrokerStream(std::shared_ptr<StreamEndpoint> endpoint, ::grpc::CallbackServerContext* context)
      : endpoint_(std::move(endpoint)), context_(context) {
    std::lock_guard<std::mutex> lock(endpoint_->mu_);
    if (!endpoint_->closed_) {
      endpoint_->idle_senders_.push_back(this);
      endpoint_->cv_.notify_all();
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    std::lock_guard<std::mutex> lock(endpoint_->mu_);
    if (!ok) {
      endpoint_->CloseLocked();
      if (context_->IsCancelled()) {
        FinishLocked(::grpc::Status::CANCELLED);
      } else {
        // The host half-closed the stream.
        FinishLocked(::grpc::Status(::grpc::StatusCode::UNKNOWN, "EOF"));
      }
      return;
    }
    if (endpoint_->closed_) {
      FinishLocked(::grpc::Status::OK);
      return;
    }
    if (endpoint_->receiver_) {
      endpoint_->receiver_(TakeLocked());
      ReadNextLocked();
      return;
    }
    endpoint_->offering_.push_back(this);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard<std::mutex> lock(endpoint_->mu_);
    if (current_ != nullptr) {
      current_->reply = ok ? Status::Ok() : Status(Error("EOF"));
      current_.reset();
    }
    if (!finished_ && !endpoint_->closed_) endpoint_->idle_senders_.push_back(this);
    endpoint_->cv_.notify_all();
  }

  // The stream has ended on the host's side: the endpoint closes, which finishes this stream
  // if it is holding a message; a pending read fails and finishes it otherwise.
  void OnCancel() override {
    std::lock_guard<std::mutex> lock(endpoint_->mu_);
    endpoint_->CloseLocked();
  }

  void OnDone() override {
    {
      std::lock_guard<std::mutex> lock(endpoint_->mu_);
      Erase(endpoint_->idle_senders_, this);
      Erase(endpoint_->offering_, this);
      if (current_ != nullptr && !current_->reply) current_->reply = Status(Error("EOF"));
      endpoint_->cv_.notify_all();
    }
    delete this;
  }

  // Called with the endpoint's mutex held, after the stream was taken off idle_senders_.
  void WriteLocked(std::shared_ptr<StreamEndpoint::Outgoing> item) {
    current_ = std::move(item);
    StartWrite(&current_->info);
  }

  // Called with the endpoint's mutex held, with the stream not (or no longer) on offering_:
  // gives the message read. ReadNextLocked must follow.
  ConnInfo TakeLocked() {
    ConnInfo message = std::move(in_);
    in_.Clear();
    return message;
  }

  // Called with the endpoint's mutex held: reads the host's next message, now or, when the
  // streams are ahead of the endpoint's pace, once they are back within it. The call cannot end
  // meanwhile: it is finished only from a reaction to a read, or while offering a message.
  void ReadNextLocked() {
    const std::chrono::steady_clock::duration wait = endpoint_->PaceLocked();
    if (wait <= std::chrono::steady_clock::duration::zero()) {
      StartRead(&in_);
      return;
    }
    resume_.Set(std::chrono::system_clock::now() + wait, [this](bool) {
      std::lock_guard<std::mutex> lock(endpoint_->mu_);
      StartRead(&in_);
    });
  }

  void FinishLocked(::grpc::Status status) {
    if (finished_) return;
    finished_ = true;
    Erase(endpoint_->idle_senders_, this);
    Erase(endpoint_->offering_, this);
    Finish(std::move(status));
  }

 private:
  std::shared_ptr<StreamEndpoint> endpoint_;
  ::grpc::CallbackServerContext* context_;
  ConnInfo in_;
  ::grpc::Alarm resume_;                               // the paced next read
  std::shared_ptr<StreamEndpoint::Outgoing> current_;  // the item being written
  bool finished_ = false;
};

Status StreamEndpoint::Send(const ConnInfo& info) {
  auto item = std::make_shared<Outgoing>();
  item->info = info;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !idle_senders_.empty(); });
  if (closed_) return BrokerClosed();
  BrokerStream* stream = idle_senders_.front();
  idle_senders_.pop_front();
  stream->WriteLocked(item);
  cv_.wait(lock, [&] { return item->reply.has_value() || closed_; });
  if (item->reply) return *item->reply;
  return BrokerClosed();
}

void StreamEndpoint::SetReceiver(Receiver receiver) {
  std::lock_guard<std::mutex> lock(mu_);
  receiver_ = std::move(receiver);
  if (!receiver_) return;
  while (!offering_.empty()) {
    BrokerStream* stream = offering_.front();
    offering_.pop_front();
    receiver_(stream->TakeLocked());
    stream->ReadNextLocked();
  }
}

std::chrono::steady_clock::duration StreamEndpoint::PaceLocked() {
  // Each message moves the pace's time on by one interval (never from a time in the past, so
  // idle time is not saved up). Up to kPaceBurst ahead goes at once; beyond that, the stream
  // waits until it is back to half of it, so a flood costs one timer per half-burst.
  using Clock = std::chrono::steady_clock;
  constexpr Clock::duration kInterval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1000000000)) /
      kMaxMessagesPerSecond;
  constexpr Clock::duration kPaceBurst = kInterval * 1024;
  const Clock::time_point now = Clock::now();
  pace_ = std::max(pace_, now) + kInterval;
  const Clock::duration ahead = pace_ - now;
  return ahead > kPaceBurst ? ahead - kPaceBurst / 2 : Clock::duration::zero();
}

void StreamEndpoint::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  CloseLocked();
}

bool StreamEndpoint::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void StreamEndpoint::CloseLocked() {
  if (closed_) return;
  closed_ = true;
  idle_senders_.clear();
  std::deque<BrokerStream*> offering = std::move(offering_);
  offering_.clear();
  for (BrokerStream* stream : offering) stream->FinishLocked(::grpc::Status::OK);
  cv_.notify_all();
}

::grpc::ServerBidiReactor<ConnInfo, ConnInfo>* BrokerService::StartStream(
    ::grpc::CallbackServerContext* context) {
  return new BrokerStream(endpoint_, context);
}

// ---------------------------------------------------------------------------------------------

// A pending entry: a mailbox for one announcement, and the Connects waiting for it.
struct Broker::Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ConnInfo> mailbox;  // guarded by mu
  int waiters = 0;                  // Connects waiting; guarded by mu
  // Set when the entry is made (under the table's mutex): tells this entry from a later one
  // for the same id when a deadline comes due.
  std::uint64_t serial = 0;
  // The encoded size of the mailbox's message once it holds one; guarded by the table's mutex.
  std::size_t bytes = 0;
};

// The pending table and its deadline queue. The mutex is held only to look up, insert or remove
// entries and deadlines, never while waiting: the expiry thread's waits release it.
//
// Every announcement expires the same time after it arrived, so the deadlines arrive in the
// order they come due, and a queue in arrival order is a deadline queue. A Connect that takes
// an announcement removes its entry at once; the deadline left behind then finds no entry with
// its serial and does nothing.
struct Broker::Table {
  using Clock = std::chrono::steady_clock;
  struct Deadline {
    Clock::time_point at;
    std::uint32_t id;
    std::uint64_t serial;
  };

  Table(std::chrono::milliseconds expiry, Limits limits) : expiry(expiry), limits(limits) {}

  const std::chrono::milliseconds expiry;
  const Limits limits;

  mutable std::mutex mu;
  std::condition_variable cv;  // the expiry thread waits on it
  std::map<std::uint32_t, std::shared_ptr<Pending>> entries;
  std::deque<Deadline> deadlines;
  std::size_t bytes = 0;  // the bytes of every entry, summed
  std::uint64_t next_serial = 0;
  // The most entries held since memory was last given back.
  std::size_t peak = 0;
  bool stopping = false;

  // Memory is given back once the table has shrunk to an eighth of a peak at least this high.
  static constexpr std::size_t kReturnMemoryAfter = 4096;

  std::shared_ptr<Pending> MakeLocked(std::uint32_t id) {
    auto entry = std::make_shared<Pending>();
    entry->serial = ++next_serial;
    entries.emplace(id, entry);
    peak = std::max(peak, entries.size());
    return entry;
  }

  // For a Connect: the entry for `id`, made if there is none (the limits do not apply), with
  // the Connect counted among its waiters.
  std::shared_ptr<Pending> Join(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = entries.find(id);
    std::shared_ptr<Pending> entry = it != entries.end() ? it->second : MakeLocked(id);
    std::lock_guard<std::mutex> entry_lock(entry->mu);
    ++entry->waiters;
    return entry;
  }

  // After a Connect gave up waiting: removes the entry if nothing is in it and no other Connect
  // waits for it, so ids that were never announced leave nothing behind.
  void RemoveIfUnused(std::uint32_t id, const std::shared_ptr<Pending>& entry) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = entries.find(id);
    if (it == entries.end() || it->second != entry) return;
    std::lock_guard<std::mutex> entry_lock(entry->mu);
    if (entry->mailbox || entry->waiters > 0) return;
    entries.erase(it);
  }

  // Puts a message from the host into its id's mailbox and starts its time. Drops it when the
  // mailbox is full, or when it would need a new entry beyond the limits.
  void Offer(ConnInfo message) {
    const std::uint32_t id = message.service_id();
    const std::size_t size = message.ByteSizeLong();
    std::lock_guard<std::mutex> lock(mu);
    std::shared_ptr<Pending> entry;
    if (auto it = entries.find(id); it != entries.end()) {
      entry = it->second;
    } else {
      if (entries.size() >= limits.max_entries || bytes + size > limits.max_bytes) return;
      entry = MakeLocked(id);
    }
    {
      std::lock_guard<std::mutex> entry_lock(entry->mu);
      if (entry->mailbox) return;
      entry->mailbox = std::move(message);
      entry->cv.notify_all();
    }
    entry->bytes = size;
    bytes += size;
    const bool was_idle = deadlines.empty();
    deadlines.push_back({Clock::now() + expiry, id, entry->serial});
    // A later deadline than the ones queued needs no wake-up.
    if (was_idle) cv.notify_one();
  }

  // Removes `entry` if the table still holds it for `id`.
  void Remove(std::uint32_t id, const std::shared_ptr<Pending>& entry) {
    std::shared_ptr<Pending> removed;  // freed outside the lock
    std::lock_guard<std::mutex> lock(mu);
    auto it = entries.find(id);
    if (it == entries.end() || it->second != entry) return;
    bytes -= entry->bytes;
    removed = std::move(it->second);
    entries.erase(it);
  }

  // The expiry thread: removes each entry whose announcement's time is up, until Stop.
  void ExpiryLoop() {
    std::vector<std::shared_ptr<Pending>> expired;
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
      if (deadlines.empty()) {
        cv.wait(lock);
        continue;
      }
      const Clock::time_point now = Clock::now();
      if (deadlines.front().at > now) {
        cv.wait_until(lock, deadlines.front().at);
        continue;
      }
      while (!deadlines.empty() && deadlines.front().at <= now) {
        const Deadline due = deadlines.front();
        deadlines.pop_front();
        auto it = entries.find(due.id);
        if (it == entries.end() || it->second->serial != due.serial) continue;
        bytes -= it->second->bytes;
        expired.push_back(std::move(it->second));
        entries.erase(it);
      }
      const bool drained = peak >= kReturnMemoryAfter && entries.size() <= peak / 8;
      if (drained) peak = entries.size();
      lock.unlock();
      expired.clear();  // the messages go outside the lock
      if (drained) ReturnFreedMemory();
      lock.lock();
    }
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
    cv.notify_all();
  }
};

Broker::Broker(std::shared_ptr<StreamEndpoint> endpoint, std::shared_ptr<const TLSSettings> tls)
    : Broker(std::move(endpoint), std::move(tls), Timing{}) {}

Broker::Broker(std::shared_ptr<StreamEndpoint> endpoint, std::shared_ptr<const TLSSettings> tls,
               Timing timing)
    : Broker(std::move(endpoint), std::move(tls), timing, Limits{}) {}

Broker::Broker(std::shared_ptr<StreamEndpoint> endpoint, std::shared_ptr<const TLSSettings> tls,
               Timing timing, Limits limits)
    : endpoint_(std::move(endpoint)),
      tls_(std::move(tls)),
      timing_(timing),
      table_(std::make_unique<Table>(timing.expiry, limits)) {
  expiry_loop_ = std::thread([table = table_.get()] { table->ExpiryLoop(); });
  endpoint_->SetReceiver(
      [table = table_.get()](ConnInfo message) { table->Offer(std::move(message)); });
}

Broker::~Broker() {
  (void)Close();
  endpoint_->SetReceiver(nullptr);
  table_->Stop();
  if (expiry_loop_.joinable()) expiry_loop_.join();
}

std::size_t Broker::PendingCount() const {
  std::lock_guard<std::mutex> lock(table_->mu);
  return table_->entries.size();
}

std::uint32_t Broker::AllocateId() { return next_id_.fetch_add(1) + 1; }

Result<std::shared_ptr<grpc::Listener>> Broker::OpenListener(std::uint32_t id) {
  Result<std::shared_ptr<grpc::Listener>> listener = OpenSocketListener();
  if (!listener.ok()) return listener.error();
  ConnInfo info;
  info.set_service_id(id);
  info.set_network("unix");
  info.set_address(listener.value()->Address());
  Status sent = endpoint_->Send(info);
  if (!sent.ok()) {
    (void)listener.value()->Close();
    return sent.error();
  }
  return listener;
}

std::vector<grpc::ServerOption> Broker::ServerOptions() const {
  std::vector<grpc::ServerOption> options;
  if (tls_ != nullptr) options.push_back(tls_->ServerOption());
  return options;
}

void Broker::ServeOnListener(std::uint32_t id, grpc::ServerFactory factory) {
  Result<std::shared_ptr<grpc::Listener>> opened = OpenSocketListener();
  if (!opened.ok()) {
    WriteAcceptAndServeError(opened.error().message());
    return;
  }
  std::shared_ptr<grpc::Listener> listener = opened.value();

  // The server binds the listener's path itself, so it is started before the path is
  // announced: a host that connects at once must find the server, not the bare socket.
  std::unique_ptr<grpc::Server> server = factory ? factory(ServerOptions()) : nullptr;
  const bool serving = server != nullptr && StartServerOnListener(*server, *listener).ok();

  ConnInfo info;
  info.set_service_id(id);
  info.set_network("unix");
  info.set_address(listener->Address());
  Status sent = endpoint_->Send(info);
  if (!sent.ok()) {
    if (server != nullptr) server->Stop();
    (void)listener->Close();
    WriteAcceptAndServeError(sent.error().message());
    return;
  }

  // A failure to serve is dropped, as is every error of the serve loop.
  if (serving) {
    bool local_stop = false;  // guarded by done_mu_
    std::thread serve([&] {
      server->Wait();
      std::lock_guard<std::mutex> lock(done_mu_);
      local_stop = true;
      done_cv_.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(done_mu_);
      done_cv_.wait(lock, [&] { return done_ || local_stop; });
    }
    server->GracefulStop();
    {
      std::lock_guard<std::mutex> lock(done_mu_);
      local_stop = true;
    }
    serve.join();
  }
  (void)listener->Close();
}

namespace {

// Splits "host:port" or "[host]:port".
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return true;
}

// The gRPC target for a TCP address, resolved here so that a failure is Connect's error.
Result<std::string> ResolveTCP(const std::string& address) {
  std::string host;
  std::string port;
  if (!SplitHostPort(address, host, port)) {
    return Error("address " + address + ": missing port in address");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return Error("lookup " + address + ": " + ::gai_strerror(rc));
  char numeric_host[NI_MAXHOST];
  char numeric_port[NI_MAXSERV];
  const bool ipv6 = found->ai_family == AF_INET6;
  const int name_rc =
      ::getnameinfo(found->ai_addr, found->ai_addrlen, numeric_host, sizeof(numeric_host),
                    numeric_port, sizeof(numeric_port), NI_NUMERICHOST | NI_NUMERICSERV);
  ::freeaddrinfo(found);
  if (name_rc != 0) return Error("lookup " + address + ": " + ::gai_strerror(name_rc));
  if (ipv6) return "ipv6:[" + std::string(numeric_host) + "]:" + numeric_port;
  return "ipv4:" + std::string(numeric_host) + ":" + numeric_port;
}

}  // namespace

Result<std::shared_ptr<::grpc::Channel>> Broker::Connect(std::uint32_t id) {
  std::shared_ptr<Pending> entry = table_->Join(id);
  ConnInfo info;
  {
    std::unique_lock<std::mutex> lock(entry->mu);
    const bool announced =
        entry->cv.wait_for(lock, timing_.connect_wait, [&] { return entry->mailbox.has_value(); });
    --entry->waiters;
    if (!announced) {
      lock.unlock();
      table_->RemoveIfUnused(id, entry);
      return Error("timeout waiting for connection info");
    }
    info = *entry->mailbox;
  }
  // Taken: the entry goes now rather than at its deadline.
  table_->Remove(id, entry);

  std::string target;
  if (info.network() == "tcp") {
    Result<std::string> resolved = ResolveTCP(info.address());
    if (!resolved.ok()) return resolved.error();
    target = resolved.value();
  } else if (info.network() == "unix") {
    target = "unix:" + info.address();
  } else {
    return Error("Unknown address type: " + info.address());
  }

  ::grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  std::shared_ptr<::grpc::ChannelCredentials> credentials = ::grpc::InsecureChannelCredentials();
  if (tls_ != nullptr) {
    credentials = tls_->client_credentials;
    args.SetSslTargetNameOverride(tls_->server_name);
  }
  // The channel connects lazily, on its first call.
  return ::grpc::CreateCustomChannel(target, credentials, args);
}

Status Broker::Close() {
  endpoint_->Close();
  {
    std::lock_guard<std::mutex> lock(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
  return Status::Ok();
}

}  // namespace qova::pluginserve
