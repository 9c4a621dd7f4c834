// qova_bench_busy_model: a CPU-bound model plug-in for the pool benchmark.
//
// Exec("work", [US]) keeps one CPU busy for US microseconds of this thread's CPU time (200 when
// no argument is given) and replies "ok" (type "string"). The model does one call's work at a
// time, as a model that is not safe to run on several threads does: concurrent calls queue on a
// lock, so one process gives at most one core's worth of work however many callers it has.
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "qova/any/any.h"
#include "qova/modelcall/library_logging.h"
#include "qova/modelcall/plugin.h"
#include "qova/pluginserve/serve.h"

namespace {

std::int64_t ThreadCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

class BusyModel : public qova::modelcall::Model {
 public:
  qova::Result<std::unique_ptr<qova::modelcall::Response>> Exec(const std::string& name,
                                                                qova::any::List args) override {
    if (name != "work") return qova::Error("unknown call \"" + name + "\"");
    std::int64_t us = 200;
    try {
      if (args != nullptr && !args->empty()) us = qova::any::Any((*args)[0]).CInt();
    } catch (const qova::Error& e) {
      return e;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      const std::int64_t end = ThreadCpuNs() + us * 1000;
      std::uint64_t x = sink_;
      while (ThreadCpuNs() < end) {
        for (int i = 0; i < 256; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      }
      sink_ = x;
    }
    auto r = std::make_unique<qova::modelcall::Response>();
    r->Bytes = qova::any::MakeBytes("ok");
    r->Type = "string";
    return r;
  }

 private:
  std::mutex mu_;
  std::uint64_t sink_ = 1;
};

}  // namespace

int main() {
  qova::modelcall::SilenceLibraryLogging();
  qova::pluginserve::Serve(std::make_shared<BusyModel>());
  std::fflush(nullptr);
  ::_exit(0);
}
