// The model calls a host has in flight on one plug-in's connection, for the thread that reads
// the plug-in's standard streams on the same process's connections.
//
// A thread waiting in gRPC polls all of the process's connections, and whichever thread polls
// reads what arrives. While a call is in flight its caller polls, so the reply wakes the caller
// itself; a second thread waiting in gRPC at the same time may read the reply instead and then
// wake the caller, a thread switch more per call. So the standard-stream reader waits in gRPC
// only while no call is in flight, and a call that begins wakes it out of there.
//
// Internal to the launcher.
#ifndef QOVA_HOST_INTERNAL_CALLS_IN_FLIGHT_H_
#define QOVA_HOST_INTERNAL_CALLS_IN_FLIGHT_H_

#include <atomic>
#include <functional>
#include <mutex>

namespace qova::host::internal {

class CallsInFlight {
 public:
  // A call begins: if the reader is waiting in gRPC, it is woken out of there.
  void Begin() {
    if (count_.fetch_add(1, std::memory_order_seq_cst) == 0 &&
        polling_.load(std::memory_order_seq_cst)) {
      std::lock_guard<std::mutex> lock(mu_);
      if (wake_) wake_();
    }
  }
  void End() { count_.fetch_sub(1, std::memory_order_seq_cst); }
  // The same as a scope.
  class Scope {
   public:
    explicit Scope(CallsInFlight* calls) : calls_(calls) {
      if (calls_ != nullptr) calls_->Begin();
    }
    ~Scope() {
      if (calls_ != nullptr) calls_->End();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallsInFlight* const calls_;
  };

  // The reader's side. It says it is about to wait in gRPC; false when a call is in flight, and
  // it must not (Begin then saw the flag and woke it, or will find no reader waiting).
  bool StartPolling() {
    polling_.store(true, std::memory_order_seq_cst);
    if (count_.load(std::memory_order_seq_cst) == 0) return true;
    polling_.store(false, std::memory_order_seq_cst);
    return false;
  }
  void StopPolling() { polling_.store(false, std::memory_order_seq_cst); }
  // What wakes the reader out of its wait in gRPC; empty once the reader has gone.
  void SetWake(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mu_);
    wake_ = std::move(wake);
  }

 private:
  std::atomic<int> count_{0};
  std::atomic<bool> polling_{false};
  std::mutex mu_;  // guards wake_, and a wake against the reader's going
  std::function<void()> wake_;
};

}  // namespace qova::host::internal

#endif  // QOVA_HOST_INTERNAL_CALLS_IN_FLIGHT_H_
