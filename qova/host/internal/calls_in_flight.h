// The model calls this host process has in flight on its plug-ins' connections, for the threads
// that read the plug-ins' standard streams: on the same connections, and on the pipes (which
// are paced while calls are in flight, see ReadLines).
//
// A thread waiting in gRPC polls all of the process's connections, and whichever thread polls
// reads what arrives. While a call is in flight its caller polls, so the reply wakes the caller
// itself; another thread waiting in gRPC at the same time may read the reply instead and then
// wake the caller, a thread switch more per call. So the standard-stream readers wait in gRPC
// only while no call is in flight on any plug-in, and the first call that begins wakes them
// out of there.
//
// Internal to the launcher.
#ifndef QOVA_HOST_INTERNAL_CALLS_IN_FLIGHT_H_
#define QOVA_HOST_INTERNAL_CALLS_IN_FLIGHT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace qova::host::internal {

class CallsInFlight {
 public:
  // A call begins: the readers waiting in gRPC are woken out of there.
  void Begin() {
    if (count_.fetch_add(1, std::memory_order_seq_cst) == 0 &&
        polling_.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [id, wake] : wakes_) wake();
    }
  }
  void End() { count_.fetch_sub(1, std::memory_order_seq_cst); }
  // Whether a call is in flight now (a hint: it may change at once).
  bool Any() const { return count_.load(std::memory_order_relaxed) > 0; }

  class Scope {
   public:
    explicit Scope(CallsInFlight& calls) : calls_(calls) { calls_.Begin(); }
    ~Scope() { calls_.End(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallsInFlight& calls_;
  };

  // A reader's side. It says it is about to wait in gRPC; false when a call is in flight, and it
  // must not (a Begin then saw it polling and wakes it, or finds it not polling).
  bool StartPolling() {
    polling_.fetch_add(1, std::memory_order_seq_cst);
    if (count_.load(std::memory_order_seq_cst) == 0) return true;
    polling_.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }
  void StopPolling() { polling_.fetch_sub(1, std::memory_order_seq_cst); }
  // What wakes a reader out of its wait in gRPC, until Remove (after which it is not called).
  std::uint64_t Add(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mu_);
    wakes_.emplace(next_id_, std::move(wake));
    return next_id_++;
  }
  void Remove(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    wakes_.erase(id);
  }

 private:
  std::atomic<int> count_{0};
  std::atomic<int> polling_{0};
  std::mutex mu_;  // guards the wakes, and a wake against its reader's going
  std::map<std::uint64_t, std::function<void()>> wakes_;
  std::uint64_t next_id_ = 0;
};

// The process's one set (never destroyed: dispensed models may outlive main).
inline CallsInFlight& HostCalls() {
  static auto* calls = new CallsInFlight;
  return *calls;
}

}  // namespace qova::host::internal

#endif  // QOVA_HOST_INTERNAL_CALLS_IN_FLIGHT_H_
