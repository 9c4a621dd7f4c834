/*
 * Carries out a session against one plug-in process: a call, a batch of calls, a health query or a
 * reflection query. Each run starts the process through StartPlugin, talks gRPC over its channel,
 * and shuts it down, mostly through Finish, which also judges how the process ended. Model calls
 * go through Call, whose CallOutcome is turned into text by Render. StopIfInterrupted follows the
 * exchange with the plug-in and precedes the printing, so an interrupted run doesn't go on to
 * report a result as if it were a normal one.
 */
#include "tools/qova_call/calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "qova/host/launcher.h"
#include "qova/jsontext/json.h"
#include "qova/modelcall/grpc.h"
#include "qova/modelcall/model_client.h"
#include "reflection/grpc_reflection_v1alpha/reflection.grpc.pb.h"

namespace qova_call {
namespace {

// Readers test ok first: bytes and type are set on success, error and code on failure. has_bytes
// tells a reply without bytes from a reply with an empty string, since bytes is "" in both; the
// JSON form passes null to EmbedResponse for the former.
struct CallOutcome {
  bool ok = false;
  std::string bytes;
  bool has_bytes = false;
  std::string type;
  std::string error;
  // A gRPC status code's name, also for a bad --calls line that was never sent, which uses
  // INVALID_ARGUMENT.
  std::string code;
};

// One Exec over the plug-in's connection, with the call's deadline (the launcher's call option).
// A call that fails because the plug-in has ended says how it ended.
CallOutcome Call(qova::host::PluginProcess& plugin, qova::modelcall::ClientGRPC& client,
                 const std::string& name, qova::any::List args,
                 std::optional<std::chrono::milliseconds> timeout) {
  CallOutcome out;
  qova::modelcall::CallOptions options;
  options.timeout = timeout;
  grpc::Status status;
  // The result comes back in two parts: r has the reply or the error text, status the gRPC code
  // that the failure path below needs. args is moved from and can't be used again.
  auto r = client.ExecWithStatus(name, std::move(args), &status, options);
  // A successful result can still hold a null pointer, so both are tested before the reply is
  // dereferenced.
  if (r.ok() && r.value() != nullptr) {
    out.ok = true;
    out.has_bytes = r.value()->Bytes != nullptr;
    if (out.has_bytes) out.bytes = *r.value()->Bytes;
    out.type = r.value()->Type;
    return out;
  }
  out.error = r.ok() ? "the plugin gave no response" : r.error().message();
  // OK: the call was never made (its arguments have no JSON form).
  out.code = status.ok() ? "INVALID_ARGUMENT" : CodeName(status.error_code());
  // UNKNOWN carries the model's own error and DEADLINE_EXCEEDED explains itself, so both keep
  // their message and skip the wait for an exit. For other codes a better cause may replace
  // out.error, while out.code keeps the gRPC name.
  const auto code = status.error_code();
  if (!status.ok() && code != grpc::StatusCode::UNKNOWN &&
      code != grpc::StatusCode::DEADLINE_EXCEEDED) {
    // A dead plug-in's socket fails the call at once; its exit may need a moment to be seen.
    // A limit is told as soon as the host decided to stop the plug-in for it.
    if (std::optional<qova::Error> size = plugin.MessageLimitError(status)) {
      out.error = size->message();
    } else if (std::string limit = plugin.exceeded_limit(); !limit.empty()) {
      out.error = limit;
    } else if (auto exit = plugin.WaitExit(std::chrono::milliseconds(500))) {
      // An exit that has a limit text is told by that text alone. If no exit is seen within the
      // 500 ms, no branch applies and the gRPC message set earlier stands.
      out.error = exit->limit_message.empty()
                      ? "plugin exited: " + plugin.ExitDescription().value_or(exit->Describe())
                      : exit->limit_message;
    }
  }
  return out;
}

// The line(s) a call prints: `single` is the one-call form (response, then "type: ...").
std::string Render(const CallOutcome& c, bool json, bool single) {
  // The JSON form ignores `single`: success and failure alike give one object on one line.
  if (json) {
    if (!c.ok) return ErrorLine(c.error, c.code);
    return "{\"response\":" + EmbedResponse(c.has_bytes ? &c.bytes : nullptr) +
           ",\"type\":" + Quote(c.type) + "}\n";
  }
  if (!c.ok) return single ? std::string() : "error: " + c.error + "\n";
  if (single) return c.bytes + "\ntype: " + c.type + "\n";
  return c.bytes + "\n";
}

// Shuts the plug-in down; 0 when it ended with status 0, else 1 (with a message).
int Finish(const Session& s, qova::host::PluginProcess& plugin) {
  qova::Result<qova::host::ExitInfo> exit = plugin.Shutdown();
  s.interruption.StopIfInterrupted();
  // Flushed before the Fail calls below, so that relayed output comes ahead of the final message.
  s.console.FlushRelays();
  if (!exit.ok()) return s.interruption.Fail(exit.error().message());
  // Tested before the signal: a process stopped for a limit usually ends by a signal too, and
  // would otherwise be reported without the reason.
  if (!exit->limit_message.empty()) return s.interruption.Fail(exit->limit_message);
  if (exit->signaled || exit->code != 0) {
    return s.interruption.Fail("plugin exited: " +
                               plugin.ExitDescription().value_or(exit->Describe()));
  }
  return 0;
}

// Gives null and fills *error when the start fails; *error is untouched on success. The start
// token lets an interruption cancel a start that is still under way.
std::shared_ptr<qova::host::PluginProcess> StartPlugin(const Session& s, std::string* error) {
  // Has to stay the first local: locals are destroyed in reverse order, so the count covers Start
  // and SetPlugin with no gap between them.
  Interruption::CountedStart counted(&s.interruption);  // until the plug-in is a target
  auto started = qova::host::PluginProcess::Start(s.launch, s.interruption.start_token());
  if (!started.ok()) {
    *error = started.error().message();
    return nullptr;
  }
  std::shared_ptr<qova::host::PluginProcess> plugin = std::move(started.value());
  s.interruption.SetPlugin(plugin);
  return plugin;
}

// What is wrong with a --calls line, or "" when it is a call [NAME, ARG, ...].
std::string CallLineError(const qova::Result<qova::any::Variant>& call, int number) {
  const std::string at = "line " + std::to_string(number);
  if (!call.ok()) {
    return at + " is not a JSON array [NAME, ARG, ...] (" + call.error().message() + ")";
  }
  // A value of list kind may still hold a null list pointer, hence the second test.
  if (call->kind() != qova::any::Kind::kList || !call->list()) {
    return at + " is not a JSON array [NAME, ARG, ...] but " + JSONKindName(*call);
  }
  if (call->list()->empty()) return at + ": no call name (the array is empty)";
  const qova::any::Variant& name = (*call->list())[0];
  if (name.kind() != qova::any::Kind::kText) {
    return at + ": the call name must be a string, got " + JSONKindName(name);
  }
  return "";
}

}  // namespace

void OpenCallsFile(const std::string& path, std::ifstream* file) {
  // Opened once just to look at it: open() accepts a directory for reading, and without the check
  // below one could pass for a file with no lines.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw UsageError{"--calls: cannot read " + path + ": " + std::strerror(errno)};
  }
  struct stat st;
  // A failed fstat counts as "not a directory" and leaves the verdict to the stream's own open.
  const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  if (directory) throw UsageError{"--calls: " + path + " is a directory, not a file of calls"};
  file->open(path);
  if (!*file) throw UsageError{"--calls: cannot read " + path + ": " + std::strerror(errno)};
}

int RunCalls(const Session& s, std::istream& input) {
  std::istream* in = &input;
  std::string error;
  auto plugin = StartPlugin(s, &error);
  if (!plugin) return s.interruption.Fail(error);
  qova::modelcall::ClientGRPC client(qova::modelcall::NewModelClient(plugin->channel()));
  bool failed = false;
  std::string line;
  // Blank lines are skipped but still counted, so the number in an error matches the line in the
  // input.
  for (int number = 1; std::getline(*in, line); ++number) {
    // getline strips the line feed alone; this drops the carriage return of a CR LF ending.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    CallOutcome outcome;
    qova::Result<qova::any::Variant> call = qova::jsontext::DecodeJSONValue(line);
    if (std::string wrong = CallLineError(call, number); !wrong.empty()) {
      outcome.error = std::move(wrong);
      outcome.code = "INVALID_ARGUMENT";
    } else {
      const qova::any::ListStorage& items = *call->list();
      qova::any::List args;
      // With just a name, args stays null instead of becoming an empty list, as on the command
      // line: ["get"] sends null, ["get","k"] a list of one.
      if (items.size() > 1) {
        args = qova::any::MakeList(items.begin() + 1, items.end());
      }
      outcome = Call(*plugin, client, std::string(items[0].text()), std::move(args), s.cl.timeout);
    }
    s.interruption.StopIfInterrupted();
    // A failed call is remembered but doesn't end the batch; later lines still run in the same
    // process.
    failed |= !outcome.ok;
    s.console.WriteOut(Render(outcome, s.cl.json, false));
  }
  // Runs even after failed calls, so the process is shut down and a bad end is still reported.
  int status = Finish(s, *plugin);
  return failed ? 1 : status;
}

int RunOne(const Session& s) {
  std::string error;
  auto plugin = StartPlugin(s, &error);
  if (!plugin) return s.interruption.Fail(error);
  qova::modelcall::ClientGRPC client(qova::modelcall::NewModelClient(plugin->channel()));
  CallOutcome outcome = Call(*plugin, client, s.cl.name, s.cl.args, s.cl.timeout);
  s.interruption.StopIfInterrupted();
  // In text form the call's error is the one message: the shutdown result is dropped so that a bad
  // exit isn't reported on top of it. A JSON failure goes on to be printed as a line and then
  // passes through Finish.
  if (!outcome.ok && !s.cl.json) {
    (void)plugin->Shutdown();
    s.console.FlushRelays();
    return s.interruption.Fail(outcome.error);
  }
  s.console.WriteOut(Render(outcome, s.cl.json, true));
  int status = Finish(s, *plugin);
  return outcome.ok ? status : 1;
}

int RunHealth(const Session& s) {
  std::string error;
  auto plugin = StartPlugin(s, &error);
  if (!plugin) return s.interruption.Fail(error);
  auto stub = grpc::health::v1::Health::NewStub(plugin->channel());
  grpc::ClientContext context;
  // gRPC deadlines are points in time, so this is computed after the start, whose duration doesn't
  // count. Without --timeout it is 10 s from now, whereas Call passes an unset timeout on as it
  // is.
  context.set_deadline(std::chrono::system_clock::now() +
                       s.cl.timeout.value_or(std::chrono::milliseconds(10000)));
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(s.cl.service);
  grpc::health::v1::HealthCheckResponse response;
  grpc::Status status = stub->Check(&context, request, &response);
  s.interruption.StopIfInterrupted();
  int result = 0;
  if (!status.ok()) {
    if (s.cl.json) {
      s.console.WriteOut(ErrorLine(status.error_message(), CodeName(status.error_code())));
    } else {
      s.console.WriteErr("qova-call: health check: " + status.error_message() + " (" +
                         CodeName(status.error_code()) + ")\n");
    }
    result = 1;
  } else {
    const std::string name =
        grpc::health::v1::HealthCheckResponse::ServingStatus_Name(response.status());
    s.console.WriteOut(s.cl.json ? "{\"status\":" + Quote(name) + "}\n" : name + "\n");
    // Any other answer is still printed as a valid reply, but makes the exit status 1.
    if (response.status() != grpc::health::v1::HealthCheckResponse::SERVING) result = 1;
  }
  int finished = Finish(s, *plugin);
  return result != 0 ? result : finished;
}

int RunList(const Session& s) {
  namespace refl = grpc::reflection::v1alpha;
  std::string error;
  auto plugin = StartPlugin(s, &error);
  if (!plugin) return s.interruption.Fail(error);
  auto stub = refl::ServerReflection::NewStub(plugin->channel());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       s.cl.timeout.value_or(std::chrono::milliseconds(10000)));
  auto stream = stub->ServerReflectionInfo(&context);
  refl::ServerReflectionRequest request;
  request.set_list_services("*");
  refl::ServerReflectionResponse response;
  std::vector<std::string> names;
  std::string failure;
  // Sends one request, closes the sending side so that the server can end the stream, and reads
  // the first answer. A failing step skips the rest.
  if (!stream->Write(request) || !stream->WritesDone() || !stream->Read(&response)) {
    failure = "no answer";
  } else if (response.has_error_response()) {
    failure = response.error_response().error_message();
  } else {
    for (const auto& s : response.list_services_response().service()) names.push_back(s.name());
  }
  // Drains the stream, since Finish should follow the last message; further answers are discarded,
  // and the names were copied out before response is reused.
  while (stream->Read(&response)) {
  }
  grpc::Status status = stream->Finish();
  s.interruption.StopIfInterrupted();
  // The first failure found is kept: the final status adds its text just when the answer itself
  // looked good.
  if (failure.empty() && !status.ok()) failure = status.error_message();
  if (!failure.empty()) {
    (void)plugin->Shutdown();
    s.console.FlushRelays();
    return s.interruption.Fail("reflection: " + failure);
  }
  std::string out;
  if (s.cl.json) {
    out = "{\"services\":[";
    // The comma goes before each name but the first: a and b give {"services":["a","b"]}.
    for (size_t k = 0; k < names.size(); ++k) out += (k ? "," : "") + Quote(names[k]);
    out += "]}\n";
  } else {
    for (const auto& n : names) out += n + "\n";
  }
  s.console.WriteOut(out);
  return Finish(s, *plugin);
}

}  // namespace qova_call
