// qova-call's answer to SIGINT, SIGTERM and SIGHUP: they are blocked in every thread (the
// plug-in gets them unblocked) and taken by one thread of their own, which shuts down what is
// running as at a normal end (a start under way is cancelled, which stops the plug-in's process
// group), then leaves with 128 + the signal. A load stops taking new calls, lets those in flight
// end (a second signal cuts that short), and its own thread prints the summary of what was done
// before the signal thread leaves.
#ifndef QOVA_TOOLS_QOVA_CALL_INTERRUPTION_H_
#define QOVA_TOOLS_QOVA_CALL_INTERRUPTION_H_

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "qova/host/launcher.h"
#include "qova/host/pool.h"
#include "tools/qova_call/output.h"

namespace qova_call {

// One per process, never destroyed before the process ends (the signal thread uses it to the
// end). Every method may be called from any thread.
class Interruption {
 public:
  explicit Interruption(Console* console) : console_(console) {}
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  // Blocks the signals in the calling thread (call it before any other thread starts, so that
  // they all inherit the mask) and starts the signal thread.
  void Start();

  // Counts a start under way, so that a signal waits for it to stop what it started.
  class CountedStart {
   public:
    explicit CountedStart(Interruption* interruption);
    ~CountedStart();
    CountedStart(const CountedStart&) = delete;
    CountedStart& operator=(const CountedStart&) = delete;

   private:
    Interruption* interruption_;
  };
  // A signal during a start cancels it through this token.
  std::stop_token start_token() const { return start_stop_.get_token(); }

  // What a signal shuts down: the plug-in of a single call, or a load's pool.
  void SetPlugin(std::shared_ptr<qova::host::PluginProcess> plugin);
  void SetLoadPool(std::shared_ptr<qova::host::Pool> pool);

  // Whether a signal came outside a load.
  bool interrupted() const { return interrupted_.load(); }
  // Once interrupted, the signal thread ends the process; other threads wait for it quietly.
  void StopIfInterrupted() const;
  // The message on standard error, then 1 (unless interrupted: then it never returns).
  int Fail(const std::string& message) const;

  // Load mode: the signal that stopped the load (0 while it runs), and the callers' end.
  int load_stopped_by() const { return load_stopped_by_.load(); }
  void LoadCallersDone() { load_callers_done_ = true; }

 private:
  // The signal thread's work once `sig` came.
  [[noreturn]] void Handle(const sigset_t& set, int sig);

  Console* console_;
  std::mutex mu_;
  std::shared_ptr<qova::host::PluginProcess> plugin_;  // (mu_)
  std::shared_ptr<qova::host::Pool> pool_;             // (mu_)
  bool is_load_ = false;  // the pool runs a load, which reports what it did when stopped (mu_)
  std::atomic<bool> interrupted_{false};
  // A start under way stops the plug-in's process group (a start script's own children too)
  // before the signal thread goes on. `starts_` counts the starts under way (mu_).
  std::stop_source start_stop_;
  int starts_ = 0;
  std::condition_variable starts_ended_;
  std::atomic<int> load_stopped_by_{0};
  std::atomic<bool> load_callers_done_{false};
};

}  // namespace qova_call

#endif  // QOVA_TOOLS_QOVA_CALL_INTERRUPTION_H_
