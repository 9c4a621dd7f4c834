// qova-probe: a model plug-in for tests, whose calls make it misbehave on request.
//
// Exec(name, args) by call name (N, MS, US are integer arguments):
//   echo ...            replies {"args":[...],"name":"echo"} (type "map"), as the `user` model
//   stdout N            prints N bytes ('o' ..., a line feed every 100) through the C stdio
//                       stream stdout and flushes it; replies "ok" (type "string")
//   stderr N            the same through stderr ('e' ...)
//   fd1 N               writes N bytes ('d' ...) to descriptor 1 directly with write(2)
//   write STREAM TEXT [N]  writes TEXT, N times (default once), through the C stdio stream
//                       STREAM ("stdout" or "stderr") and flushes it; no line feed is added
//   reply N             replies with a string of N bytes (type "string")
//   sleep MS            sleeps MS milliseconds, then replies "ok"
//   wait_cancel MS      waits up to MS milliseconds for the call to be cancelled by the host;
//                       logs "probe call cancelled" (Warn) when it was, replies "ok" either way
//   busy US             keeps one CPU busy for US microseconds, then replies "ok"
//   crash               abort()s
//   exit STATUS         leaves at once with _exit(STATUS)
//   hang                blocks for ever
//   spawn [TEXT]        forks a grandchild that writes TEXT (when given) to descriptor 1 and then
//                       sleeps for an hour; replies its pid (type "string")
//   log TEXT            logs TEXT at Info through the model's logger (one record on standard
//                       error, with the plug-in's own time stamp); replies "ok"
//   pid                 replies the plug-in's pid (type "string")
//   alloc N MS          allocates N MiB and writes to every page of it, holds it for MS
//                       milliseconds, frees it and replies "ok"
//   spin                keeps one CPU busy for ever (no system calls)
//   fork N              forks N children that sleep for an hour; replies their pids,
//   space-separated open N              opens /dev/null N more times and keeps the descriptors;
//   replies "ok", or
//                       fails with "open failed after K: REASON"
//   limits              replies {"as":..,"cpu":..,"data":..,"nice":..,"nofile":..} (type "map"):
//                       its soft RLIMIT_AS, RLIMIT_CPU, RLIMIT_DATA, RLIMIT_NOFILE (-1: none) and
//                       its nice level
// Any other name fails with the error "unknown probe call \"NAME\"".
//
// Before serving, read from the environment:
//   QOVA_PROBE_PID_FILE   write this process's pid to that file
//   QOVA_PROBE_BANNER     print this line on standard output before the handshake line
//   QOVA_PROBE_DELAY_MS   sleep this long before serving (a late handshake)
//   QOVA_PROBE_TERM_FILE  until serving begins, SIGTERM writes "term" to that file and exits 0
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "qova/jsontext/json.h"
#include "qova/maps/strany.h"
#include "qova/modelcall/library_logging.h"
#include "qova/modelcall/model_server.h"
#include "qova/modelcall/plugin.h"
#include "qova/pluginserve/serve.h"
#include "tests/probe/probe_filler.h"

namespace {

const char* term_file = nullptr;

void OnEarlyTerm(int) {
  int fd = ::open(term_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, "term", 4);
    ::close(fd);
  }
  ::_exit(0);
}

using qova::Error;
using qova::Result;
using qova::modelcall::Response;

std::unique_ptr<Response> Reply(std::string bytes, std::string type = "string") {
  auto r = std::make_unique<Response>();
  r->Bytes = qova::any::MakeBytes(std::move(bytes));
  r->Type = std::move(type);
  return r;
}

std::unique_ptr<Response> Ok() { return Reply("ok"); }

// The integer argument at `i`, or `fallback`.
long long IntArg(const qova::any::List& args, size_t i, long long fallback = 0) {
  if (!args || args->size() <= i) return fallback;
  const qova::any::Variant& v = (*args)[i];
  if (v.kind() >= qova::any::Kind::kInt && v.kind() <= qova::any::Kind::kInt64) return v.as_int();
  if (v.kind() == qova::any::Kind::kFloat64) return static_cast<long long>(v.as_float64());
  return fallback;
}

std::string TextArg(const qova::any::List& args, size_t i) {
  if (!args || args->size() <= i) return "";
  const qova::any::Variant& v = (*args)[i];
  return v.kind() == qova::any::Kind::kText ? std::string(v.text()) : std::string();
}

using qova::probe::Filler;

class Probe : public qova::modelcall::Model, public qova::modelcall::Plugin {
 public:
  Result<std::unique_ptr<Response>> Exec(const std::string& name, qova::any::List args) override {
    if (name == "echo") {
      qova::maps::MapStrAny result = qova::maps::MakeMap();
      result.Set("name", qova::any::Variant(name));
      result.Set("args", qova::any::Variant::FromList(args));
      Result<std::string> text = qova::jsontext::EncodeJSON(result.ToVariant());
      if (!text.ok()) return text.error();
      return Reply(std::move(text).value(), "map");
    }
    if (name == "stdout" || name == "stderr") {
      std::FILE* f = name == "stdout" ? stdout : stderr;
      std::string s = Filler(IntArg(args, 0), name == "stdout" ? 'o' : 'e');
      std::fwrite(s.data(), 1, s.size(), f);
      std::fflush(f);
      return Ok();
    }
    if (name == "write") {
      std::FILE* f = TextArg(args, 0) == "stderr" ? stderr : stdout;
      const std::string text = TextArg(args, 1);
      for (long long n = IntArg(args, 2, 1); n > 0; --n)
        std::fwrite(text.data(), 1, text.size(), f);
      std::fflush(f);
      return Ok();
    }
    if (name == "fd1") {
      std::string s = Filler(IntArg(args, 0), 'd');
      for (size_t done = 0; done < s.size();) {
        ssize_t k = ::write(1, s.data() + done, s.size() - done);
        if (k <= 0) return Error("write to descriptor 1 failed");
        done += static_cast<size_t>(k);
      }
      return Ok();
    }
    if (name == "reply") return Reply(std::string(static_cast<size_t>(IntArg(args, 0)), 'r'));
    if (name == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(IntArg(args, 0)));
      return Ok();
    }
    if (name == "wait_cancel") {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(IntArg(args, 0));
      while (std::chrono::steady_clock::now() < until) {
        if (qova::modelcall::CallCancelled()) {
          Logger->Warn("probe call cancelled");
          return Ok();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return Ok();
    }
    if (name == "busy") {
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(IntArg(args, 0));
      volatile unsigned long spin = 0;
      while (std::chrono::steady_clock::now() < until) {
        for (int k = 0; k < 64; ++k) spin = spin + 1;
      }
      return Ok();
    }
    if (name == "crash") std::abort();
    if (name == "exit") ::_exit(static_cast<int>(IntArg(args, 0)));
    if (name == "hang") {
      for (;;) ::pause();
    }
    if (name == "spawn") {
      std::string text = TextArg(args, 0);
      pid_t pid = ::fork();
      if (pid < 0) return Error("fork failed");
      if (pid == 0) {
        if (!text.empty()) {
          [[maybe_unused]] ssize_t k = ::write(1, text.data(), text.size());
        }
        ::sleep(3600);
        ::_exit(0);
      }
      return Reply(std::to_string(pid));
    }
    if (name == "log") {
      Logger->Info(TextArg(args, 0));
      return Ok();
    }
    if (name == "pid") return Reply(std::to_string(::getpid()));
    if (name == "alloc") {
      const size_t bytes = static_cast<size_t>(IntArg(args, 0)) << 20;
      std::unique_ptr<char[]> block(new char[bytes]);
      for (size_t k = 0; k < bytes; k += 4096) block[k] = static_cast<char>(k);
      std::this_thread::sleep_for(std::chrono::milliseconds(IntArg(args, 1)));
      volatile char keep = block[bytes / 2];
      (void)keep;
      return Ok();
    }
    if (name == "spin") {
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
    if (name == "fork") {
      std::string pids;
      for (long long k = 0; k < IntArg(args, 0); ++k) {
        pid_t pid = ::fork();
        if (pid < 0) return Error("fork failed: " + std::string(std::strerror(errno)));
        if (pid == 0) {
          ::sleep(3600);
          ::_exit(0);
        }
        pids += (pids.empty() ? "" : " ") + std::to_string(pid);
      }
      return Reply(pids);
    }
    if (name == "open") {
      for (long long k = 0; k < IntArg(args, 0); ++k) {
        if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) {
          return Error("open failed after " + std::to_string(k) + ": " + std::strerror(errno));
        }
      }
      return Ok();
    }
    if (name == "limits") {
      auto soft = [](int resource) -> long long {
        struct rlimit r;
        if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return -1;
        return static_cast<long long>(r.rlim_cur);
      };
      errno = 0;
      const int nice = ::getpriority(PRIO_PROCESS, 0);
      return Reply("{\"as\":" + std::to_string(soft(RLIMIT_AS)) +
                       ",\"cpu\":" + std::to_string(soft(RLIMIT_CPU)) + ",\"data\":" +
                       std::to_string(soft(RLIMIT_DATA)) + ",\"nice\":" + std::to_string(nice) +
                       ",\"nofile\":" + std::to_string(soft(RLIMIT_NOFILE)) + "}",
                   "map");
    }
    std::string quoted;
    qova::jsontext::AppendJSONString(name, &quoted);
    return Error("unknown probe call " + quoted);
  }
};

}  // namespace

int main() {
  qova::modelcall::SilenceLibraryLogging();
  if (const char* file = std::getenv("QOVA_PROBE_PID_FILE")) {
    std::ofstream(file) << ::getpid() << "\n";
  }
  if ((term_file = std::getenv("QOVA_PROBE_TERM_FILE")) != nullptr) ::signal(SIGTERM, OnEarlyTerm);
  if (const char* banner = std::getenv("QOVA_PROBE_BANNER")) {
    std::printf("%s\n", banner);
    std::fflush(stdout);
  }
  if (const char* delay = std::getenv("QOVA_PROBE_DELAY_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(delay)));
  }
  auto probe = std::make_shared<Probe>();
  probe->SetLogger(nullptr, qova::modelcall::Level::Trace);
  qova::pluginserve::Serve(probe);
  std::fflush(nullptr);
  ::_exit(0);
}
