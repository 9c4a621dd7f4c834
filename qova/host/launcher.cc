#include "qova/host/launcher.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "grpc_controller.grpc.pb.h"
#include "qova/certs/certificates.h"
#include "qova/host/internal/calls_in_flight.h"
#include "qova/host/internal/connection.h"
#include "qova/host/internal/environment.h"
#include "qova/host/internal/limits.h"
#include "qova/host/internal/line_reader.h"
#include "qova/host/internal/plugin_model.h"
#include "qova/host/internal/process_state.h"
#include "qova/host/internal/relay.h"
#include "qova/host/internal/spawn.h"
#include "qova/host/internal/unique_fd.h"
#include "qova/jsontext/json.h"

namespace qova::host {

using internal::ProcessState;

namespace {

// How long the output readers may go on after the plug-in ended (a process outside its group
// may hold the pipes open), and how long Shutdown waits for the stream service's last data.
constexpr std::chrono::milliseconds kReaderLinger{1000};
constexpr std::chrono::milliseconds kStdioDrain{3000};
// How long Shutdown waits for the plug-in to have the stdio stream open, so that what it printed
// before Shutdown is handed to the stream rather than dropped with it. A qova plug-in answers
// the stream's opening at once; the bound is for plug-ins that only answer with their first
// chunk, and for a host that calls Shutdown the moment the start returned.
constexpr std::chrono::milliseconds kStdioOpen{1000};

std::string JoinTail(const std::deque<std::string>& tail) {
  std::string out;
  for (const auto& l : tail) {
    out += "\n  ";
    out += l;
  }
  return out;
}

// Removes `path` when it is a socket (one a plug-in that was killed left behind).
void RemoveSocket(const std::string& path) {
  struct stat st;
  if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    ::unlink(path.c_str());
  }
}

// Waits for the child's end and records it. A plug-in that a limit ended leaves the rest of its
// group to be stopped here.
void Reap(pid_t pid, const std::shared_ptr<ProcessState>& state,
          std::chrono::milliseconds kill_grace) {
  int status = 0;
  struct rusage usage {};
  pid_t r;
  do {
    r = ::wait4(pid, &status, 0, &usage);
  } while (r < 0 && errno == EINTR);
  ExitInfo info;
  if (r == pid && WIFSIGNALED(status)) {
    info.signaled = true;
    info.code = WTERMSIG(status);
  } else if (r == pid) {
    info.code = WEXITSTATUS(status);
  } else {
    info.code = -1;
  }
  const auto cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  {
    std::lock_guard<std::mutex> lock(state->mu);
    internal::AttributeExit(*state, cpu, &info);
    state->exit = info;
    state->cv.notify_all();
  }
  if (info.limit != LimitKind::kNone) state->Terminate(kill_grace);
}

constexpr char kStartCancelled[] = "plugin start was cancelled";

// Waits for the handshake line, the end of the child's standard output, a cancelled start or
// the time-out.
Result<std::string> WaitHandshakeLine(ProcessState& state,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::chrono::milliseconds start_timeout) {
  std::unique_lock<std::mutex> lock(state.mu);
  bool ready = state.cv.wait_until(lock, deadline, [&] {
    return !state.stdout_lines.empty() || state.pipes_done || state.exit.has_value() ||
           state.start_cancelled;
  });
  if (state.start_cancelled) return Error(kStartCancelled);
  if (!ready) {
    return Error("timeout waiting for the plugin's handshake line after " +
                 std::to_string(start_timeout.count()) + " ms");
  }
  if (!state.stdout_lines.empty()) return state.stdout_lines.front();
  // The plug-in is ending: wait for its status and the rest of its standard error.
  state.cv.wait_for(lock, std::chrono::seconds(2),
                    [&] { return state.exit.has_value() && state.pipes_done; });
  if (state.exit && !state.exit->limit_message.empty()) return Error(state.exit->limit_message);
  std::string status = state.exit ? state.exit->Describe() : "still running";
  std::string tail = JoinTail(state.tail);
  return Error("plugin exited before its handshake line (" + status + ")" +
               (tail.empty() ? std::string() : "; last standard error lines:" + tail));
}

}  // namespace

namespace internal {

void ProcessState::Signal(int signal) {
  std::lock_guard<std::mutex> lock(mu);
  // While the status is unrecorded the child is at worst a zombie, so its group id is ours.
  if (!exit && pid > 0) SignalGroup(pid, signal);
}

std::string ProcessState::DescribeExitLocked() const {
  // A signal the host sent itself (PluginProcess::Signal) is not one from outside.
  const std::string cause = exit->signaled && !killed_by_host && exit->code == host_signal
                                ? "likely cause: this host sent it"
                                : exit->LikelyCause(killed_by_host);
  return exit->Describe() + (cause.empty() ? "" : "; " + cause);
}

void ProcessState::Terminate(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!exit) {
      killed_by_host = true;
      SignalGroup(pid, SIGTERM);
    }
  }
  if (!WaitExit(grace)) {
    Signal(SIGKILL);
    WaitExit(std::chrono::milliseconds(-1));
  }
  // The rest of the group (a wrapper's child, the plug-in's own children). Once the plug-in is
  // reaped its id stays reserved for as long as its group has a member.
  if (!GroupAlive(pid)) return;
  SignalGroup(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (GroupAlive(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (GroupAlive(pid)) SignalGroup(pid, SIGKILL);
}

}  // namespace internal

std::string ExitInfo::Describe() const {
  if (signaled) {
    const char* name = ::strsignal(code);
    return "killed by signal " + std::to_string(code) +
           (name ? std::string(" (") + name + ")" : "");
  }
  return "exit status " + std::to_string(code);
}

std::string ExitInfo::LikelyCause(bool killed_by_host) const {
  if (!signaled) return "";
  switch (code) {
    case SIGKILL:
      return killed_by_host
                 ? "likely cause: it did not stop within the grace period after SIGTERM"
                 : "likely cause: killed from outside this host (the out-of-memory killer, or "
                   "an operator)";
    case SIGTERM:
      return killed_by_host ? "likely cause: this host stopped it"
                            : "likely cause: stopped from outside this host (an operator or a "
                              "service manager)";
    case SIGABRT:
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
      return "likely cause: the plugin crashed (see its standard error)";
    case SIGPIPE:
      return "likely cause: it wrote to a pipe or socket with no reader";
    default:
      return "";
  }
}

namespace {

// The host's certificate and key for automatic mutual TLS (both empty without it).
struct ClientIdentity {
  std::string cert, key;
};

Result<ClientIdentity> MakeClientIdentity(bool auto_mtls) {
  ClientIdentity id;
  if (!auto_mtls) return id;
  Result<certs::KeyPair> pair = certs::GenerateCertificate();
  if (!pair.ok()) return Error("generating the client certificate: " + pair.error().message());
  id.cert = pair->certificate_pem;
  id.key = pair->private_key_pem;
  return id;
}

// A started child and the read ends of its standard output and standard error.
struct Child {
  pid_t pid = -1;
  internal::UniqueFd out, err;
};

// Checks the executable when a checksum is asked for, then starts it with its output on two
// pipes.
Result<Child> SpawnChild(const LaunchOptions& o, const std::string& client_cert,
                         ProcessState& state) {
  // The checked file stays open until the child has run it.
  internal::UniqueFd checked_exe;
  bool script = false;
  if (!o.sha256.empty()) {
    Result<internal::UniqueFd> opened =
        internal::OpenCheckedExecutable(o.path, o.sha256, o.sha256_allow_interpreter, &script);
    if (!opened.ok()) return opened.error();
    checked_exe = std::move(opened.value());
  }
  Result<internal::Pipe> out = internal::MakePipe();
  if (!out.ok()) return out.error();
  Result<internal::Pipe> err = internal::MakePipe();
  if (!err.ok()) return err.error();
  internal::SpawnRequest spawn;
  spawn.argv = {o.path};
  spawn.argv.insert(spawn.argv.end(), o.args.begin(), o.args.end());
  spawn.env = internal::BuildEnvironment(o, client_cert);
  spawn.stdout_fd = out->write.get();
  spawn.stderr_fd = err->write.get();
  const internal::ChildSetup setup = internal::MakeChildSetup(o.limits, o.kill_grace);
  spawn.setup = &setup;
  spawn.exec_fd = checked_exe.get();
  spawn.keep_exec_fd = script;
  state.cpu_limit = o.limits.cpu_time;
  Result<pid_t> pid = internal::Spawn(spawn);
  if (!pid.ok()) return pid.error();
  Child child;
  child.pid = *pid;
  child.out = std::move(out->read);
  child.err = std::move(err->read);
  return child;
}

// The output readers' thread. Standard output: the handshake line, then whatever a child
// process writes there. Standard error: records for the relay.
void ReadOutput(internal::UniqueFd out, internal::UniqueFd err,
                const std::shared_ptr<ProcessState>& state,
                const std::shared_ptr<internal::OutputSink>& stdout_sink, const LaunchOptions& o) {
  internal::LineSplitter out_lines([&](std::string_view line) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      first = state->stdout_lines.empty();
      // The first few lines are kept: a rejected line may be followed by the real one, whose
      // socket is then removed.
      if (state->stdout_lines.size() < 8) state->stdout_lines.emplace_back(line);
      state->cv.notify_all();
    }
    if (!first) stdout_sink->WriteLine(line);
  });
  internal::LineSplitter err_lines([&](std::string_view line) {
    if (o.on_stderr_line) o.on_stderr_line(line);
    if (o.logger) internal::RelayRecord(*o.logger, line);
    state->AddTail(std::string(line));
  });
  internal::ReadLines(
      std::move(out), out_lines, std::move(err), err_lines,
      [&] { return state->Exit().has_value(); }, kReaderLinger,
      [] { return internal::HostCalls().Any(); });
  std::lock_guard<std::mutex> lock(state->mu);
  state->pipes_done = true;
  state->cv.notify_all();
}

}  // namespace

Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(LaunchOptions options,
                                                            std::stop_token stop) {
  std::unique_ptr<PluginProcess> p(new PluginProcess());
  auto state = std::make_shared<ProcessState>();
  // A stop request wakes the waits below.
  std::stop_callback wake(stop, [state] {
    std::lock_guard<std::mutex> lock(state->mu);
    state->start_cancelled = true;
    state->cv.notify_all();
  });
  p->state_ = state;
  p->options_ = std::move(options);
  const LaunchOptions& o = p->options_;
  if (o.handshake.MagicCookieKey.empty()) return Error("no cookie variable in the handshake");
  if (Status checked = internal::CheckLimits(o.limits); !checked.ok()) return checked.error();
  Result<ClientIdentity> id = MakeClientIdentity(o.auto_mtls);
  if (!id.ok()) return id.error();
  Result<Child> child = SpawnChild(o, id->cert, *state);
  if (!child.ok()) return child.error();
  p->pid_ = child->pid;
  state->pid = child->pid;

  p->threads_.emplace_back(
      [pid = child->pid, state, grace = o.kill_grace] { Reap(pid, state, grace); });
  if (o.limits.Watched()) {
    p->threads_.emplace_back([limits = o.limits, state, grace = o.kill_grace] {
      internal::WatchGroup(limits, state, grace);
    });
  }
  auto stdout_sink = std::make_shared<internal::OutputSink>(o, "stdout", state);
  auto stderr_sink = std::make_shared<internal::OutputSink>(o, "stderr", state);
  p->threads_.emplace_back(
      [out = std::move(child->out), err = std::move(child->err), state, stdout_sink, o]() mutable {
        ReadOutput(std::move(out), std::move(err), state, stdout_sink, o);
      });

  if (Status connected = p->Connect(stop, id->cert, id->key); !connected.ok()) {
    p->Stop();
    return connected.error();
  }
  p->stdio_ = std::make_unique<internal::StdioStream>(p->channel_, stdout_sink, stderr_sink);
  return p;
}

Status PluginProcess::Connect(const std::stop_token& stop, const std::string& client_cert,
                              const std::string& client_key) {
  const LaunchOptions& o = options_;
  ProcessState& state = *state_;
  const auto deadline = std::chrono::steady_clock::now() + o.start_timeout;
  Result<std::string> line = WaitHandshakeLine(state, deadline, o.start_timeout);
  if (stop.stop_requested()) return Error(kStartCancelled);
  if (!line.ok()) return line.error();
  Result<HandshakeLine> parsed = ParseHandshakeLine(*line, o.accepted_versions, o.auto_mtls);
  if (!parsed.ok()) return parsed.error();
  line_ = std::move(parsed.value());

  Result<internal::Endpoint> endpoint =
      internal::MakeEndpoint(line_, client_cert, client_key, o.max_message_size);
  if (!endpoint.ok()) return endpoint.error();
  endpoint_ = std::make_shared<internal::Endpoint>(std::move(endpoint).value());
  // The plug-in opens its socket before it prints the line: one that is not there (or is no
  // socket) fails the start at once, with the reason, rather than after the start time-out.
  struct stat st;
  const bool found = ::stat(line_.address.c_str(), &st) == 0;
  if (!found || !S_ISSOCK(st.st_mode)) {
    const std::string why = found ? "not a socket" : std::strerror(errno);
    return Error("cannot connect to the plugin at unix:" + line_.address + ": " + why);
  }
  channel_ = NewChannel();

  // Connect now, so that a plug-in that refuses us is reported here.
  return internal::WaitConnected(*channel_, line_.address, deadline, [&]() -> std::optional<Error> {
    if (auto exit = state.Exit()) {
      return Error("plugin exited while connecting (" + exit->Describe() + ")");
    }
    if (stop.stop_requested()) return Error(kStartCancelled);
    return std::nullopt;
  });
}

std::shared_ptr<grpc::Channel> PluginProcess::NewChannel() const {
  return endpoint_ != nullptr ? endpoint_->NewChannel() : nullptr;
}

Result<std::shared_ptr<modelcall::Model>> PluginProcess::Dispense(const std::string& kind) {
  Result<std::shared_ptr<modelcall::ModelWithOptions>> model = DispenseWithOptions(kind);
  if (!model.ok()) return model.error();
  return std::shared_ptr<modelcall::Model>(std::move(model.value()));
}

Result<std::shared_ptr<modelcall::ModelWithOptions>> PluginProcess::DispenseWithOptions(
    const std::string& kind) {
  auto it = modelcall::PluginMap().find(kind);
  if (it == modelcall::PluginMap().end() || it->second == nullptr ||
      it->second->AsGRPC() == nullptr) {
    std::string quoted;
    jsontext::AppendJSONString(kind, &quoted);
    return Error("unknown plugin type " + quoted);
  }
  // The model kind's client is made here by its type, so that its calls reach the stub with
  // their status; another kind's goes through its binding.
  if (kind == modelcall::kModelPluginKind) {
    return std::shared_ptr<modelcall::ModelWithOptions>(std::make_shared<internal::PluginModel>(
        modelcall::NewClientGRPC(channel_), state_, options_.call_timeout,
        options_.max_message_size, options_.max_message_size_setting));
  }
  Result<std::shared_ptr<modelcall::Model>> client =
      it->second->AsGRPC()->NewClient(nullptr, channel_);
  if (!client.ok()) return client.error();
  return std::shared_ptr<modelcall::ModelWithOptions>(std::make_shared<internal::PluginModel>(
      std::move(client.value()), state_, options_.call_timeout, options_.max_message_size,
      options_.max_message_size_setting));
}

void PluginProcess::Signal(int signal) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->exit) state_->host_signal = signal;
  }
  state_->Signal(signal);
}

std::optional<ExitInfo> PluginProcess::WaitExit(std::chrono::milliseconds timeout) {
  return state_->WaitExit(timeout);
}

std::optional<ExitInfo> PluginProcess::exit_info() const { return state_->Exit(); }

std::string PluginProcess::exceeded_limit() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->limit != LimitKind::kNone) return state_->limit_message;
  return state_->exit ? state_->exit->limit_message : std::string();
}

std::optional<std::string> PluginProcess::ExitDescription() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->exit) return std::nullopt;
  return state_->DescribeExitLocked();
}

std::vector<std::string> PluginProcess::StderrTail() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return {state_->tail.begin(), state_->tail.end()};
}

void PluginProcess::Stop() {
  state_->Terminate(options_.kill_grace);
  // Everything the plug-in sent before it ended is handed over before this returns.
  if (stdio_ != nullptr) stdio_->Stop(kStdioDrain);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // A plug-in that was killed leaves its socket file behind; so may one whose first line was
  // rejected (a banner before the handshake line, which came after it).
  RemoveSocket(line_.address);
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    lines = state_->stdout_lines;
  }
  for (const auto& l : lines) {
    Result<HandshakeLine> later = ParseHandshakeLine(l, options_.accepted_versions, false);
    if (!later.ok()) later = ParseHandshakeLine(l, options_.accepted_versions, true);
    if (later.ok()) RemoveSocket(later->address);
  }
}

Result<ExitInfo> PluginProcess::Shutdown() {
  std::lock_guard<std::mutex> guard(shutdown_mu_);
  if (!shut_down_) {
    shut_down_ = true;
    {
      // A plug-in that had already ended was not shut down by the host: calls keep saying
      // how it ended (a pool shuts down a crashed process to reap it).
      std::lock_guard<std::mutex> lock(state_->mu);
      if (!state_->exit) state_->shutdown_requested = true;
    }
    if (!exit_info() && channel_ != nullptr) {
      if (stdio_ != nullptr) (void)stdio_->WaitOpen(kStdioOpen);
      auto stub = plugin::GRPCController::NewStub(channel_);
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + options_.stop_timeout);
      plugin::Empty request, reply;
      // The plug-in stops before it can answer, so the call ends with a connection error.
      (void)stub->Shutdown(&context, request, &reply);
    }
    WaitExit(options_.stop_timeout);
    Stop();
  }
  return *exit_info();
}

std::optional<Error> PluginProcess::MessageLimitError(const grpc::Status& status) const {
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return std::nullopt;
  return internal::MessageLimitError(status.error_message(), options_.max_message_size,
                                     options_.max_message_size_setting);
}

PluginProcess::~PluginProcess() {
  if (pid_ > 0) (void)Shutdown();
}

}  // namespace qova::host
