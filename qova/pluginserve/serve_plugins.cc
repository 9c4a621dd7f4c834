#include "qova/pluginserve/serve_plugins.h"

#include <absl/synchronization/mutex.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "qova/jsontext/quote.h"
#include "qova/logging/logger.h"
#include "qova/logging/write_all.h"
#include "qova/pluginserve/internal/framework.h"
#include "qova/pluginserve/internal/listener.h"
#include "qova/pluginserve/internal/stdio.h"
#include "qova/pluginserve/internal/termination.h"
#include "qova/pluginserve/internal/tls.h"
#include "qova/pluginserve/internal/tls_refusal.h"

namespace qova::pluginserve {
namespace {

using logging::WriteAll;  // errors are dropped: nothing is left to tell

[[noreturn]] void ExitNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

bool ParseVersion(std::string_view piece, std::int64_t* out) {
  if (piece.empty()) return false;
  std::string_view digits = piece;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view number = piece.front() == '+' ? digits : piece;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *out);
  return ec == std::errc() && end == number.data() + number.size();
}

// The interrupt absorber. A signal handler can do little safely, so it only wakes a thread
// through a pipe. `pending_` gives room for exactly one notification: a SIGINT that arrives
// while one is still waiting to be counted is dropped.
class InterruptAbsorber {
 public:
  static void Start(std::shared_ptr<logging::Logger> logger) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    std::thread([logger = std::move(logger)] {
      std::int64_t count = 0;
      for (;;) {
        char byte;
        ssize_t n = ::read(read_fd_, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending_.store(false);
        ++count;
        logger->Trace("plugin received interrupt signal, ignoring", {"count", count});
      }
    }).detach();
    struct sigaction action {};
    action.sa_handler = &InterruptAbsorber::OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
  }

 private:
  static void OnSignal(int) {
    int saved = errno;
    if (!pending_.exchange(true)) {
      char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(write_fd_, &byte, 1);
    }
    errno = saved;
  }

  static inline std::atomic<bool> pending_{false};
  static inline int read_fd_ = -1;
  static inline int write_fd_ = -1;
};

// The cookie test: same length, then the same bytes. The bytes are compared in constant time;
// the cookie is no secret (every host and plug-in binary holds it), so this is only care.
bool SameCookie(const char* value, const std::string& want) {
  if (value == nullptr) return false;
  const std::string_view got(value);
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// Destroys the stopped server. When gRPC's shutdown has finished that takes a moment, waited
// for (with a bound, in case gRPC holds it up). When a cancelled model call still runs (a model
// runs to its end even after the stop) destruction would wait for it, so the server is left to
// a thread of its own and goes when the call ends, or with the process, whichever comes first:
// a stuck call never holds the exit.
void ReleaseServer(std::unique_ptr<modelcall::Server> server) {
  constexpr std::chrono::seconds kWait{1};
  const bool finished = server->StopFinished();
  auto released = std::make_shared<std::promise<void>>();
  std::future<void> done = released->get_future();
  try {
    std::thread([server = std::move(server), released]() mutable {
      server.reset();
      released->set_value();
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread to be had: the process is about to exit anyway
  }
  if (finished) done.wait_for(kWait);
}

}  // namespace

std::vector<std::int64_t> ParseProtocolVersions(std::string_view value, std::string* messages) {
  std::vector<std::int64_t> versions;
  if (value.empty()) return versions;
  for (;;) {
    size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    std::int64_t v = 0;
    if (ParseVersion(piece, &v)) {
      versions.push_back(v);
    } else if (messages != nullptr) {
      messages->append("server sent invalid plugin version ");
      messages->append(jsontext::internal::QuoteText(piece));
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  std::sort(versions.begin(), versions.end(), std::greater<>());
  return versions;
}

std::optional<int> ParseMessageSizeLimit(std::string_view value) {
  if (value == "-1") return -1;
  if (value.empty() || value.size() > 10) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t n = 0;
  std::from_chars(value.data(), value.data() + value.size(), n);
  if (n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(n);
}

NegotiatedProtocol NegotiateProtocol(const ServeSettings& settings) {
  const char* env = std::getenv("PLUGIN_PROTOCOL_VERSIONS");
  std::string messages;
  std::vector<std::int64_t> accepted = ParseProtocolVersions(env ? env : "", &messages);
  if (!messages.empty()) WriteAll(2, messages);

  // This serving layer offers one application protocol version: the settings' own.
  const int offered = static_cast<int>(settings.Handshake.ProtocolVersion);
  bool grpc_side = static_cast<bool>(settings.GRPCServer);
  for (const auto& [name, binding] : settings.Plugins) {
    if (binding == nullptr || binding->AsGRPC() == nullptr) grpc_side = false;
  }
  NegotiatedProtocol result;
  result.Version = offered;
  result.Protocol = grpc_side ? "grpc" : "netrpc";
  result.Plugins = settings.Plugins;
  // Whether or not the host lists `offered`, it is the answer: with one offered version the
  // lowest offered is the same version, and the host checks field 2 itself.
  return result;
}

std::unique_ptr<modelcall::Server> DefaultServerFactory(
    std::vector<modelcall::ServerOption> options) {
  auto server = std::make_unique<modelcall::Server>();
  for (auto& option : options) option(*server);
  return server;
}

namespace {

// The cookie check: a plug-in started by hand (or misconfigured) says so and exits with 1.
void CheckCookie(const modelcall::HandshakeSettings& hs) {
  if (hs.MagicCookieKey.empty() || hs.MagicCookieValue.empty()) {
    WriteAll(2,
             "Misconfigured ServeConfig given to serve this plugin: no magic cookie\n"
             "key or value was set. Please notify the plugin author and report\n"
             "this as a bug.\n");
    ExitNow(1);
  }
  const char* cookie = std::getenv(hs.MagicCookieKey.c_str());
  if (!SameCookie(cookie, hs.MagicCookieValue)) {
    WriteAll(2,
             "This binary is a plugin. These are not meant to be executed directly.\n"
             "Please execute the program that consumes these plugins, which will\n"
             "load any plugins automatically\n");
    ExitNow(1);
  }
}

// Automatic mutual TLS when the host sent its certificate (`client_cert` not empty). Making the
// certificate and the credentials takes milliseconds and depends on nothing but the host's
// text, so it starts on a thread of its own here while the rest is set up; ConfigureTLS waits
// for it where it needs it, so its records, their order and the exit on failure stay as they
// are.
std::future<PreparedMTLS> StartPreparingTLS(const char* client_cert) {
  std::future<PreparedMTLS> preparing;
  try {
    preparing = std::async(std::launch::async, PrepareAutoMTLS, std::string_view(client_cert));
  } catch (const std::system_error&) {
    // No thread to spare: it is prepared in line later.
  }
  return preparing;
}

// The server's TLS settings and the handshake line's certificate field; on failure the process
// ends with 1 (after closing the listener).
std::shared_ptr<const TLSSettings> ConfigureTLS(const char* client_cert,
                                                std::future<PreparedMTLS>& preparing,
                                                const std::shared_ptr<logging::Logger>& logger,
                                                modelcall::Listener& listener,
                                                std::string* cert_field) {
  Result<AutoMTLS> mtls = ConfigureAutoMTLS(client_cert, *logger, [&] {
    return preparing.valid() ? preparing.get() : PrepareAutoMTLS(client_cert);
  });
  if (!mtls.ok()) {
    (void)listener.Close();
    ExitNow(1);
  }
  *cert_field = mtls->certificate_field;
  LogTLSRefusals(logger);
  return mtls->settings;
}

// The settings' server factory, with the host's limit on what it sends as the limit on what
// the server receives.
modelcall::ServerFactory FactoryWithHostLimit(const ServeSettings& settings,
                                              logging::Logger& logger) {
  modelcall::ServerFactory factory = settings.GRPCServer;
  if (const char* limit_text = std::getenv(modelcall::kMaxMessageSizeVariable)) {
    std::optional<int> limit = ParseMessageSizeLimit(limit_text);
    if (!limit) {
      logger.Warn("invalid message size limit, using the default", {"value", limit_text});
    } else if (factory) {
      factory = [inner = settings.GRPCServer,
                 n = *limit](std::vector<modelcall::ServerOption> options) {
        options.push_back(
            [n](modelcall::Server& server) { server.builder().SetMaxReceiveMessageSize(n); });
        return inner(std::move(options));
      };
    }
  }
  return factory;
}

// The handshake line on descriptor 1. The absorber is armed just before the line goes out: a
// host may send SIGINT as soon as it has read the line, and that signal must already be
// absorbed.
void WriteHandshakeLine(const NegotiatedProtocol& negotiated, const modelcall::Listener& listener,
                        const std::string& cert_field,
                        const std::shared_ptr<logging::Logger>& logger) {
  std::string line = std::to_string(kCoreProtocolVersion) + "|" +
                     std::to_string(negotiated.Version) + "|" + listener.Network() + "|" +
                     listener.Address() + "|" + negotiated.Protocol + "|" + cert_field + "\n";
  InterruptAbsorber::Start(logger);
  WriteAll(1, line);
  ::fsync(1);  // a failure (a pipe, a terminal) is of no interest
}

// Serves until the server stops (or reports why it did not start), then closes the listener
// and waits for the stop to end the last calls.
void ServeUntilStopped(std::unique_ptr<modelcall::Server> server, const Status& started,
                       modelcall::Listener& listener, ServingStop& stop,
                       const std::shared_ptr<logging::Logger>& logger) {
  std::promise<void> done;
  std::shared_future<void> done_signal = done.get_future().share();
  std::thread serving([&] {
    if (!started.ok()) {
      logger->Error("grpc server", {"error", started.error()});
    } else {
      server->Wait();
    }
    done.set_value();
  });
  done_signal.wait();
  serving.join();
  (void)listener.Close();
  stop.wait();  // the stop's own thread may still be ending the server's last calls
  ReleaseServer(std::move(server));
}

}  // namespace

void ServePlugins(const ServeSettings& settings) {
  // The host as it was when the process started: a later change means the host has gone.
  const pid_t parent = ::getppid();

  // A host that closes our standard error or a connection must never kill the plug-in: failed
  // writes are simply lost. The loggers then write without changing the signal mask.
  logging::IgnoreSigpipe();
  // Where abseil is built to look for lock-order cycles, each lock of every gRPC mutex updates
  // a process-wide graph under a lock of its own: about 8% of the instructions of a small call.
  // That is a debugging aid for abseil's users, not something a serving plug-in can act on.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  CheckCookie(settings.Handshake);

  const char* client_cert = std::getenv("PLUGIN_CLIENT_CERT");
  const bool auto_mtls = client_cert != nullptr && *client_cert != '\0';
  std::future<PreparedMTLS> preparing;
  if (auto_mtls) preparing = StartPreparingTLS(client_cert);

  NegotiatedProtocol negotiated = NegotiateProtocol(settings);

  std::shared_ptr<logging::Logger> logger = settings.Logger;
  if (logger == nullptr) {
    logger = std::make_shared<logging::Logger>(logging::Level::Trace, logging::FdOutput(2));
  }
  // From here on SIGTERM and the host's death end the process as Shutdown does (once serving has
  // begun) or before the handshake line (before that).
  TerminationWatch::Start(parent, logger);

  Result<std::shared_ptr<modelcall::Listener>> opened = OpenSocketListener();
  if (!opened.ok()) {
    logger->Error("plugin init error", {"error", opened.error()});
    return;
  }
  std::shared_ptr<modelcall::Listener> listener = std::move(opened.value());

  std::shared_ptr<const TLSSettings> tls;
  std::string cert_field;
  if (auto_mtls) tls = ConfigureTLS(client_cert, preparing, logger, *listener, &cert_field);

  Result<CapturePipes> pipes = MakeCapturePipes();
  if (!pipes.ok()) {
    WriteAll(2, "Error preparing plugin: " + pipes.error().message() + "\n");
    (void)listener->Close();  // the process ends at once, but leaves no socket file behind
    ExitNow(1);
  }

  modelcall::ServerFactory factory = FactoryWithHostLimit(settings, *logger);
  ServingStop stop;
  Result<std::unique_ptr<modelcall::Server>> registered = RegisterFrameworkServices(
      negotiated.Plugins, factory, tls, pipes->stdout_read, pipes->stderr_read, logger, &stop);
  if (!registered.ok()) {
    logger->Error("protocol init", {"error", registered.error()});
    (void)listener->Close();
    return;
  }
  std::unique_ptr<modelcall::Server> server = std::move(registered.value());

  // The standard handles go to the capture pipes before the server starts: a host may call as
  // soon as it has read the handshake line, and what a call prints must reach the stdio stream,
  // not the host's log relay. (Replaced once gRPC serves, the handles would be rewritten while
  // a call that came early, through the socket file, may be printing through them.)
  RedirectStandardHandles(*pipes);
  // gRPC binds the socket itself (it replaces the listener's socket at the same path). Doing
  // that before the handshake line means a host that connects the moment it reads the line
  // always reaches the server.
  Status started = StartServerOnListener(*server, *listener);
  // A SIGTERM or the host's death during start-up: stop before the handshake line.
  const bool stop_now = started.ok() && TerminationWatch::SetAction(stop.begin);
  if (stop_now) stop.begin();

  logger->Debug("plugin address", {"network", listener->Network(), "address", listener->Address()});
  if (started.ok() && !stop_now) WriteHandshakeLine(negotiated, *listener, cert_field, logger);
  RedirectDescriptorOne(*pipes);
  ServeUntilStopped(std::move(server), started, *listener, stop, logger);
}

}  // namespace qova::pluginserve
