// The connection broker: lets plug-in bindings open further connections to the host under
// numeric ids, announced over the "plugin.GRPCBroker" stream with ConnInfo messages.
//
// Three pieces:
//  - StreamEndpoint links the broker to the broker streams. Its outgoing hand-off gives a
//    ConnInfo to a stream and waits for the result of writing it; its incoming side gives each
//    message read from a stream to the broker's receiver. Neither buffers: a stream reads the
//    host's next message only after the previous one was taken. The endpoint closes once (when
//    any stream ends, or on Broker::Close) and stays closed.
//  - BrokerService serves "StartStream"; every stream, on every connection, feeds the one
//    endpoint it was made with.
//  - Broker implements modelcall::ConnectionBroker over the endpoint: id allocation, the table of
//    announcements received from the host (one mailbox per id, kept for a limited time), and
//    the listener and connection operations.
//
// Whatever the host sends, the broker has one thread of its own (the expiry thread, which
// removes every untaken announcement when its time is up): messages from the host are taken on
// the stream's own gRPC reaction, and the table they go to stays within Broker::Limits.
//
// Thread-safety: every public operation may be called from any thread.
#ifndef QOVA_PLUGINSERVE_INTERNAL_BROKER_H_
#define QOVA_PLUGINSERVE_INTERNAL_BROKER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "grpc_broker.grpc.pb.h"
#include "qova/any/error.h"
#include "qova/modelcall/plugin.h"
#include "qova/modelcall/server.h"
#include "qova/pluginserve/internal/tls.h"

namespace qova::pluginserve {

class Broker;
class BrokerStream;

class StreamEndpoint {
 public:
  StreamEndpoint() = default;
  StreamEndpoint(const StreamEndpoint&) = delete;
  StreamEndpoint& operator=(const StreamEndpoint&) = delete;

  // Hands `info` to one open stream and waits for the result of writing it. Waits for a stream
  // when none is ready. "broker closed" once the endpoint is closed; the write's error when the
  // write fails.
  Status Send(const ::plugin::ConnInfo& info);
  // Takes every message that a stream reads from the host, in order, one at a time, on the
  // stream's gRPC reaction (so it must not block); the stream reads its next message once the
  // receiver has returned. Messages that arrived before a receiver was set are handed to it at
  // once. Setting none stops the deliveries: once SetReceiver returns, the old receiver is not
  // running and is not called again.
  using Receiver = std::function<void(::plugin::ConnInfo)>;
  void SetReceiver(Receiver receiver);
  // The most messages a second that the streams together read from the host, past a burst of
  // about a thousand: a flood cannot take more of the plug-in than that.
  static constexpr int kMaxMessagesPerSecond = 20000;
  // Closes the endpoint: streams waiting to hand over a message end with OK, streams reading
  // end with OK at their next message, and every waiting Send fails. Idempotent.
  void Close();
  bool closed() const;

 private:
  friend class BrokerStream;
  struct Outgoing;

  void CloseLocked();
  // Counts one message taken; gives how long the next read must wait to keep the pace.
  std::chrono::steady_clock::duration PaceLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;                         // guarded by mu_
  std::deque<BrokerStream*> idle_senders_;      // streams ready to write; guarded by mu_
  std::deque<BrokerStream*> offering_;          // streams holding a message, while no receiver
  Receiver receiver_;                           // guarded by mu_
  std::chrono::steady_clock::time_point pace_;  // guarded by mu_
};

class BrokerService final : public ::plugin::GRPCBroker::CallbackService {
 public:
  // `broker`, when given, is kept alive as long as the service.
  explicit BrokerService(std::shared_ptr<StreamEndpoint> endpoint,
                         std::shared_ptr<Broker> broker = nullptr)
      : endpoint_(std::move(endpoint)), broker_(std::move(broker)) {}

  grpc::ServerBidiReactor<::plugin::ConnInfo, ::plugin::ConnInfo>* StartStream(
      grpc::CallbackServerContext* context) override;

 private:
  std::shared_ptr<StreamEndpoint> endpoint_;
  std::shared_ptr<Broker> broker_;
};

class Broker final : public modelcall::ConnectionBroker {
 public:
  struct Timing {
    // How long Connect waits for an announcement.
    std::chrono::milliseconds connect_wait{5000};
    // How long an announcement that no Connect takes is kept.
    std::chrono::milliseconds expiry{5000};
  };

  // What the table of untaken announcements may hold. An announcement that would need a new
  // entry beyond either limit is dropped, like a second one for an id whose mailbox is full.
  // An entry that a waiting Connect made is filled whatever the limits, so the binding's own
  // connections are not crowded out by a flood.
  struct Limits {
    std::size_t max_entries = 65536;
    // The encoded size of the messages held, summed.
    std::size_t max_bytes = 16u << 20;
  };

  // Becomes the endpoint's receiver and starts the expiry thread. `tls`, when not null, secures the
  // sub-servers of ServeOnListener and the connections of Connect.
  Broker(std::shared_ptr<StreamEndpoint> endpoint, std::shared_ptr<const TLSSettings> tls);
  Broker(std::shared_ptr<StreamEndpoint> endpoint, std::shared_ptr<const TLSSettings> tls,
         Timing timing);
  Broker(std::shared_ptr<StreamEndpoint> endpoint, std::shared_ptr<const TLSSettings> tls,
         Timing timing, Limits limits);
  // Closes the broker, stops receiving and waits for the expiry thread.
  ~Broker() override;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // 1, 2, 3, ...; wraps to 0 after 4294967295.
  std::uint32_t AllocateId() override;
  // Opens a socket listener and announces it to the host under `id`; on failure the listener
  // is closed again.
  Result<std::shared_ptr<modelcall::Listener>> OpenListener(std::uint32_t id) override;
  // Opens and announces a listener, serves a server made by `factory` on it until the broker
  // is closed or the server stops, then closes the listener. A failure to open or announce is
  // written as a dated "[ERR] plugin: plugin acceptAndServe error: ..." line to descriptor 2.
  void ServeOnListener(std::uint32_t id, modelcall::ServerFactory factory) override;
  // Waits for the host's announcement for `id` and opens a connection to it.
  Result<std::shared_ptr<grpc::Channel>> Connect(std::uint32_t id) override;
  // Closes the endpoint and ends every ServeOnListener. Idempotent; always succeeds.
  Status Close() override;

  // The number of ids that have an entry in the table now: announcements not yet taken or
  // expired, and Connects still waiting.
  std::size_t PendingCount() const;

 private:
  struct Table;

  std::vector<modelcall::ServerOption> ServerOptions() const;

  std::shared_ptr<StreamEndpoint> endpoint_;
  std::shared_ptr<const TLSSettings> tls_;
  Timing timing_;
  std::atomic<std::uint32_t> next_id_{0};
  std::unique_ptr<Table> table_;

  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;  // guarded by done_mu_

  std::thread expiry_loop_;
};

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_INTERNAL_BROKER_H_
