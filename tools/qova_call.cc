// qova-call: starts a model plug-in, makes one call and prints the result.
//
//   qova-call [--mtls] PLUGIN NAME [JSON-ARG ...]
//
// Each JSON-ARG is one argument; with none the call carries an absent argument list. Prints the
// response bytes and a line feed, then "type: <type>". The plug-in's log records are relayed to
// standard error. Exit status 0 on success, 1 on any error (printed to standard error).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qova/grpc/grpc.h"
#include "qova/grpc/library_logging.h"
#include "qova/host/launcher.h"
#include "qova/jsontext/json.h"
#include "qova/logging/logger.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "qova-call: %s\n", message.c_str());
  return 1;
}

int Run(int argc, char** argv) {
  std::vector<std::string> rest(argv + 1, argv + argc);
  bool mtls = false;
  if (!rest.empty() && rest.front() == "--mtls") {
    mtls = true;
    rest.erase(rest.begin());
  }
  if (rest.size() < 2) {
    std::fprintf(stderr, "usage: qova-call [--mtls] PLUGIN NAME [JSON-ARG ...]\n");
    return 2;
  }
  qova::any::List args;
  if (rest.size() > 2) {
    args = std::make_shared<qova::any::ListStorage>();
    for (size_t i = 2; i < rest.size(); ++i) {
      qova::Result<qova::any::Variant> v = qova::jsontext::DecodeJSONValue(rest[i]);
      if (!v.ok()) return Fail("argument " + std::to_string(i - 1) + ": " + v.error().message());
      args->push_back(std::move(v.value()));
    }
  }

  qova::host::LaunchOptions options;
  options.path = rest[0];
  options.handshake = qova::grpc::Handshake;
  options.auto_mtls = mtls;
  options.logger = std::make_shared<qova::logging::Logger>(qova::logging::Level::Warn);
  auto started = qova::host::PluginProcess::Start(std::move(options));
  if (!started.ok()) return Fail(started.error().message());
  std::unique_ptr<qova::host::PluginProcess> plugin = std::move(started.value());

  auto model = plugin->Dispense("model");
  if (!model.ok()) return Fail(model.error().message());
  auto response = model.value()->Exec(rest[1], std::move(args));
  if (!response.ok()) return Fail(response.error().message());
  if (response.value() == nullptr) return Fail("the plugin gave no response");

  const auto& bytes = response.value()->Bytes;
  std::string out = bytes ? *bytes : std::string();
  out += "\ntype: " + response.value()->Type + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);

  auto exit = plugin->Shutdown();
  if (!exit.ok()) return Fail(exit.error().message());
  if (exit->signaled || exit->code != 0) return Fail("plugin " + exit->Describe());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  qova::grpc::SilenceLibraryLogging();
  int status = Run(argc, argv);
  std::fflush(nullptr);
  // gRPC's threads may still be winding down; leave without static destructors.
  ::_exit(status);
}
