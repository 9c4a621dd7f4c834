// Starting a plug-in executable from a test through qova/host, and calling it. For tests only
// (uses GoogleTest).
#ifndef QOVA_TESTING_PLUGIN_FIXTURE_H_
#define QOVA_TESTING_PLUGIN_FIXTURE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "qova/host/launcher.h"
#include "qova/modelcall/grpc.h"
#include "qova/testing/stderr_lines.h"

namespace qova::testing {

// Launch options for the plug-in at `path` with the model handshake: `env` plus
// TMPDIR=`tmpdir`, and the plug-in's standard-error lines collected into `lines`.
inline host::LaunchOptions PluginOptions(const std::string& path, const std::string& tmpdir,
                                         StderrLines& lines, std::vector<std::string> env = {}) {
  host::LaunchOptions o;
  o.path = path;
  o.handshake = modelcall::Handshake;
  o.env = std::move(env);
  o.env.push_back("TMPDIR=" + tmpdir);
  o.on_stderr_line = lines.Hook();
  return o;
}

// Starts a plug-in; a failed start is a test failure (with the launcher's error) and gives null.
inline std::unique_ptr<host::PluginProcess> StartPlugin(host::LaunchOptions o) {
  auto started = host::PluginProcess::Start(std::move(o));
  EXPECT_TRUE(started.ok()) << started.error().message();
  return started.ok() ? std::move(started.value()) : nullptr;
}

// The reply to the call `name` as "<bytes> <type>", or "error: <message>" when the call failed.
inline std::string CallText(modelcall::Model& model, const std::string& name,
                            any::List args = nullptr) {
  auto r = model.Exec(name, std::move(args));
  if (!r.ok()) return "error: " + r.error().message();
  return *r.value()->Bytes + " " + r.value()->Type;
}

// The same through a model dispensed from `plugin` for the call, or "dispense: <message>".
inline std::string CallText(host::PluginProcess& plugin, const std::string& name,
                            any::List args = nullptr) {
  auto model = plugin.Dispense();
  if (!model.ok()) return "dispense: " + model.error().message();
  return CallText(*model.value(), name, std::move(args));
}

}  // namespace qova::testing

#endif  // QOVA_TESTING_PLUGIN_FIXTURE_H_
