#include "qova/pluginserve/internal/broker.h"

#include <grpcpp/alarm.h>
#include <netdb.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <memory_resource>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "qova/logging/write_all.h"
#include "qova/modelcall/reaction_order.h"
#include "qova/pluginserve/internal/listener.h"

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
class BrokerStream final : public grpc::ServerBidiReactor<ConnInfo, ConnInfo> {
 public:
  BrokerStream(std::shared_ptr<StreamEndpoint> endpoint, grpc::CallbackServerContext* context)
      : endpoint_(std::move(endpoint)), context_(context) {
    std::lock_guard<std::mutex> lock(endpoint_->mu_);
    if (!endpoint_->closed_) {
      endpoint_->idle_senders_.push_back(this);
      endpoint_->cv_.notify_all();
    }
    modelcall::internal::BeforeOperation(this);
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    modelcall::internal::InReaction(this);
    std::lock_guard<std::mutex> lock(endpoint_->mu_);
    if (!ok) {
      endpoint_->CloseLocked();
      if (context_->IsCancelled()) {
        FinishLocked(grpc::Status::CANCELLED);
      } else {
        // The host half-closed the stream.
        FinishLocked(grpc::Status(grpc::StatusCode::UNKNOWN, "EOF"));
      }
      return;
    }
    if (endpoint_->closed_) {
      FinishLocked(grpc::Status::OK);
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
    modelcall::internal::InReaction(this);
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
    modelcall::internal::InReaction(this);
    std::lock_guard<std::mutex> lock(endpoint_->mu_);
    endpoint_->CloseLocked();
  }

  void OnDone() override {
    modelcall::internal::InReaction(this);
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
    modelcall::internal::BeforeOperation(this);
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
      modelcall::internal::BeforeOperation(this);
      StartRead(&in_);
      return;
    }
    modelcall::internal::BeforeOperation(this);
    resume_.Set(std::chrono::system_clock::now() + wait, [this](bool) {
      modelcall::internal::InReaction(this);
      std::lock_guard<std::mutex> lock(endpoint_->mu_);
      modelcall::internal::BeforeOperation(this);
      StartRead(&in_);
    });
  }

  void FinishLocked(grpc::Status status) {
    if (finished_) return;
    finished_ = true;
    Erase(endpoint_->idle_senders_, this);
    Erase(endpoint_->offering_, this);
    modelcall::internal::BeforeOperation(this);
    Finish(std::move(status));
  }

 private:
  std::shared_ptr<StreamEndpoint> endpoint_;
  grpc::CallbackServerContext* context_;
  ConnInfo in_;
  grpc::Alarm resume_;                                 // the paced next read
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
  for (BrokerStream* stream : offering) stream->FinishLocked(grpc::Status::OK);
  cv_.notify_all();
}

grpc::ServerBidiReactor<ConnInfo, ConnInfo>* BrokerService::StartStream(
    grpc::CallbackServerContext* context) {
  return new BrokerStream(endpoint_, context);
}

// ---------------------------------------------------------------------------------------------

// The pending table's memory, from mappings of its own: blocks are cut in turn from 1 MiB
// chunks, and a chunk is unmapped as soon as every block cut from it has been freed; a block over
// 64 KiB (the hash table's buckets) gets a mapping of its own. Entries go in about the order they
// came, so the chunks of a flood are unmapped as it expires, whatever allocator the program
// uses (a general-purpose one keeps small blocks freed by another thread, or below its heap's
// top, for itself). Not thread-safe: the table's mutex guards it.
class TableMemory final : public std::pmr::memory_resource {
 public:
  TableMemory() = default;
  TableMemory(const TableMemory&) = delete;
  TableMemory& operator=(const TableMemory&) = delete;
  ~TableMemory() override {
    if (current_ != nullptr) ::munmap(current_, kChunk);
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  static constexpr std::size_t kLarge = std::size_t{64} << 10;
  struct Chunk {
    std::size_t used;  // bytes from the chunk's start, this header included
    std::size_t live;  // blocks not yet freed
  };

  static void* Map(std::size_t n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }

  // A chunk aligned to its size, so that a block's chunk is its address rounded down.
  static Chunk* NewChunk() {
    auto* p = static_cast<char*>(Map(2 * kChunk));
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    char* start = p + ((kChunk - address % kChunk) % kChunk);
    if (start > p) ::munmap(p, static_cast<std::size_t>(start - p));
    if (start + kChunk < p + 2 * kChunk) {
      ::munmap(start + kChunk, static_cast<std::size_t>(p + 2 * kChunk - (start + kChunk)));
    }
    auto* chunk = reinterpret_cast<Chunk*>(start);
    chunk->used = sizeof(Chunk);
    chunk->live = 0;
    return chunk;
  }

  void* do_allocate(std::size_t n, std::size_t align) override {
    if (n > kLarge) return Map(n);
    std::size_t offset = 0;
    if (current_ != nullptr) offset = (current_->used + align - 1) / align * align;
    if (current_ == nullptr || offset + n > kChunk) {
      Chunk* full = current_;
      current_ = NewChunk();
      if (full != nullptr && full->live == 0) ::munmap(full, kChunk);
      offset = (current_->used + align - 1) / align * align;
    }
    current_->used = offset + n;
    ++current_->live;
    return reinterpret_cast<char*>(current_) + offset;
  }

  void do_deallocate(void* p, std::size_t n, std::size_t /*align*/) override {
    if (n > kLarge) {
      ::munmap(p, n);
      return;
    }
    auto* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(p) / kChunk * kChunk);
    if (--chunk->live > 0) return;
    if (chunk == current_) current_ = nullptr;
    ::munmap(chunk, kChunk);
  }

  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  Chunk* current_ = nullptr;
};

// The pending table and its deadline queue. The mutex is held only to look up, insert or remove
// entries and deadlines, never while waiting: the waits of Connect and of the expiry thread
// release it.
//
// An entry is a mailbox for one announcement, kept small (a flood fills the table with tens of
// thousands): of the message only what Connect needs, the address and which kind of network it
// names. An entry stays while a Connect waits for it; the last Connect to leave removes it, if
// it took the announcement or none came.
//
// Every announcement expires the same time after it arrived, so the deadlines arrive in the
// order they come due, and a queue in arrival order is a deadline queue. A deadline carries its
// entry's serial number and removes only that entry, so one left behind by an entry that a
// Connect took does nothing, even when a later entry has the same id.
struct Broker::Table {
  using Clock = std::chrono::steady_clock;
  enum class Network : std::uint8_t { kTCP, kUnix, kOther };
  struct Entry {
    using allocator_type = std::pmr::polymorphic_allocator<>;
    explicit Entry(const allocator_type& allocator) : address(allocator) {}
    Entry(const Entry& other, const allocator_type& allocator)
        : serial(other.serial),
          bytes(other.bytes),
          waiters(other.waiters),
          announced(other.announced),
          network(other.network),
          address(other.address, allocator) {}

    std::uint64_t serial = 0;
    std::uint32_t bytes = 0;    // the message's encoded size, once it has one
    std::uint32_t waiters = 0;  // Connects waiting
    bool announced = false;     // the mailbox holds a message
    Network network = Network::kOther;
    std::pmr::string address;
  };
  struct Deadline {
    Clock::time_point at;
    std::uint32_t id;
    std::uint64_t serial;
  };

  Table(std::chrono::milliseconds expiry, Limits limits) : expiry(expiry), limits(limits) {}

  const std::chrono::milliseconds expiry;
  const Limits limits;

  mutable std::mutex mu;
  std::condition_variable announced;  // Connects wait on it
  std::condition_variable due;        // the expiry thread waits on it
  TableMemory memory;                 // before the containers: it outlives them
  std::pmr::unordered_map<std::uint32_t, Entry> entries{&memory};
  std::pmr::deque<Deadline> deadlines{&memory};
  std::size_t bytes = 0;  // the bytes of every entry, summed
  std::uint64_t next_serial = 0;
  bool stopping = false;

  Entry& MakeLocked(std::uint32_t id) {
    Entry& entry = entries[id];
    entry.serial = ++next_serial;
    return entry;
  }

  // Puts a message from the host into its id's mailbox and starts its time. Drops it when the
  // mailbox is full, or when it would need a new entry beyond the limits.
  void Offer(const ConnInfo& message) {
    const std::uint32_t id = message.service_id();
    const std::size_t size = message.ByteSizeLong();
    std::lock_guard<std::mutex> lock(mu);
    try {
      OfferLocked(id, size, message);
    } catch (const std::bad_alloc&) {
      // No memory for the entry: dropped, like any message beyond the limits.
    }
  }

  void OfferLocked(std::uint32_t id, std::size_t size, const ConnInfo& message) {
    auto it = entries.find(id);
    if (it == entries.end() &&
        (entries.size() >= limits.max_entries || bytes + size > limits.max_bytes)) {
      return;
    }
    Entry& entry = it != entries.end() ? it->second : MakeLocked(id);
    if (entry.announced) return;
    entry.announced = true;
    entry.network = message.network() == "tcp"    ? Network::kTCP
                    : message.network() == "unix" ? Network::kUnix
                                                  : Network::kOther;
    entry.address = message.address();
    entry.bytes = static_cast<std::uint32_t>(size);
    bytes += size;
    const bool was_idle = deadlines.empty();
    deadlines.push_back({Clock::now() + expiry, id, entry.serial});
    // A later deadline than the ones queued needs no wake-up.
    if (was_idle) due.notify_one();
    if (entry.waiters > 0) announced.notify_all();
  }

  // Connect's wait: the announcement for `id`, or nothing after `wait`.
  std::optional<std::pair<Network, std::string>> Take(std::uint32_t id,
                                                      std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu);
    auto it = entries.find(id);
    // The entry cannot go while this Connect is among its waiters, so the reference holds.
    Entry& entry = it != entries.end() ? it->second : MakeLocked(id);
    ++entry.waiters;
    const bool got = announced.wait_for(lock, wait, [&] { return entry.announced; });
    std::optional<std::pair<Network, std::string>> taken;
    if (got) taken.emplace(entry.network, std::string(entry.address));
    // Taken (or never announced): the entry goes with its last waiter.
    if (--entry.waiters == 0 && (got || !entry.announced)) {
      bytes -= entry.bytes;
      entries.erase(id);
    }
    return taken;
  }

  // The expiry thread: removes each entry whose announcement's time is up, until Stop.
  void ExpiryLoop() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
      if (deadlines.empty()) {
        due.wait(lock);
        continue;
      }
      const Clock::time_point now = Clock::now();
      if (deadlines.front().at > now) {
        due.wait_until(lock, deadlines.front().at);
        continue;
      }
      while (!deadlines.empty() && deadlines.front().at <= now) {
        const Deadline deadline = deadlines.front();
        deadlines.pop_front();
        auto it = entries.find(deadline.id);
        // An entry with a Connect waiting is being taken; the Connect removes it.
        if (it == entries.end() || it->second.serial != deadline.serial || it->second.waiters > 0) {
          continue;
        }
        bytes -= it->second.bytes;
        entries.erase(it);
      }
      // An empty table lets go of its buckets, which otherwise stay at their largest.
      if (entries.empty() && entries.bucket_count() > 1024) {
        std::pmr::unordered_map<std::uint32_t, Entry>(&memory).swap(entries);
      }
    }
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
    due.notify_all();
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
  endpoint_->SetReceiver([table = table_.get()](ConnInfo message) { table->Offer(message); });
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

Result<std::shared_ptr<modelcall::Listener>> Broker::OpenListener(std::uint32_t id) {
  Result<std::shared_ptr<modelcall::Listener>> listener = OpenSocketListener();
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

std::vector<modelcall::ServerOption> Broker::ServerOptions() const {
  std::vector<modelcall::ServerOption> options;
  if (tls_ != nullptr) options.push_back(tls_->ServerOption());
  return options;
}

void Broker::ServeOnListener(std::uint32_t id, modelcall::ServerFactory factory) {
  Result<std::shared_ptr<modelcall::Listener>> opened = OpenSocketListener();
  if (!opened.ok()) {
    WriteAcceptAndServeError(opened.error().message());
    return;
  }
  std::shared_ptr<modelcall::Listener> listener = opened.value();

  // The server binds the listener's path itself, so it is started before the path is
  // announced: a host that connects at once must find the server, not the bare socket.
  std::unique_ptr<modelcall::Server> server = factory ? factory(ServerOptions()) : nullptr;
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

Result<std::shared_ptr<grpc::Channel>> Broker::Connect(std::uint32_t id) {
  auto taken = table_->Take(id, timing_.connect_wait);
  if (!taken) return Error("timeout waiting for connection info");
  const auto& [network, address] = *taken;

  std::string target;
  if (network == Table::Network::kTCP) {
    Result<std::string> resolved = ResolveTCP(address);
    if (!resolved.ok()) return resolved.error();
    target = resolved.value();
  } else if (network == Table::Network::kUnix) {
    target = "unix:" + address;
  } else {
    return Error("Unknown address type: " + address);
  }

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  if (tls_ != nullptr) {
    credentials = tls_->client_credentials;
    args.SetSslTargetNameOverride(tls_->server_name);
  }
  // The channel connects lazily, on its first call.
  return grpc::CreateCustomChannel(target, credentials, args);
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
