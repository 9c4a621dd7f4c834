#include "tools/qova_call/interruption.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

namespace qova_call {
namespace {

// How long an interrupted load waits for its calls in flight before the pool is shut down, and
// how long the summary may take after that before qova-call leaves without it.
constexpr auto kLoadDrain = std::chrono::seconds(1);
constexpr auto kLoadReport = std::chrono::seconds(10);
// How long a signal waits for a start it cancelled to stop the plug-in.
constexpr auto kStartCancel = std::chrono::seconds(10);

// Waits up to `d` for `done`, returning early when one more signal of `set` arrives.
void WaitOrSignal(const sigset_t& set, std::chrono::steady_clock::duration d,
                  const std::atomic<bool>* done) {
  const auto end = std::chrono::steady_clock::now() + d;
  while ((done == nullptr || !done->load()) && std::chrono::steady_clock::now() < end) {
    timespec step{0, 50 * 1000 * 1000};
    if (::sigtimedwait(&set, nullptr, &step) > 0) return;
  }
}

}  // namespace

void Interruption::Start() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([this, set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    Handle(set, sig);
  }).detach();
}

void Interruption::Handle(const sigset_t& set, int sig) {
  std::shared_ptr<qova::host::PluginProcess> plugin;
  std::shared_ptr<qova::host::Pool> pool;
  bool load = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    load = is_load_;
    if (load) {
      load_stopped_by_ = sig;
    } else {
      interrupted_ = true;
      // A start under way is cancelled and stops its process group, within its kill grace.
      // Further signals stay pending meanwhile and change nothing: leaving early would leave
      // the start script's children behind.
      start_stop_.request_stop();
      starts_ended_.wait_for(lock, kStartCancel, [this] { return starts_ == 0; });
    }
    plugin = plugin_;
    pool = pool_;
  }
  if (load) {
    WaitOrSignal(set, kLoadDrain, &load_callers_done_);
    pool->Shutdown();
    WaitOrSignal(set, kLoadReport, nullptr);
  } else {
    if (pool) pool->Shutdown();
    if (plugin) (void)plugin->Shutdown();
  }
  console_->FlushRelays();
  console_->WriteErr(std::string("\nqova-call: interrupted (") + ::strsignal(sig) + ")\n");
  std::fflush(nullptr);
  ::_exit(128 + sig);
}

Interruption::CountedStart::CountedStart(Interruption* interruption) : interruption_(interruption) {
  std::lock_guard<std::mutex> lock(interruption_->mu_);
  ++interruption_->starts_;
}

Interruption::CountedStart::~CountedStart() {
  std::lock_guard<std::mutex> lock(interruption_->mu_);
  if (--interruption_->starts_ == 0) interruption_->starts_ended_.notify_all();
}

void Interruption::SetPlugin(std::shared_ptr<qova::host::PluginProcess> plugin) {
  std::lock_guard<std::mutex> lock(mu_);
  plugin_ = std::move(plugin);
}

void Interruption::SetLoadPool(std::shared_ptr<qova::host::Pool> pool) {
  std::lock_guard<std::mutex> lock(mu_);
  pool_ = std::move(pool);
  is_load_ = true;
}

void Interruption::StopIfInterrupted() const {
  if (interrupted_) {
    while (true) ::pause();
  }
}

int Interruption::Fail(const std::string& message) const {
  StopIfInterrupted();
  console_->WriteErr("qova-call: " + message + "\n");
  return 1;
}

}  // namespace qova_call
