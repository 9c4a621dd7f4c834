// calculator_host: launches the calculator plug-in with qova/host, calls it, and decodes the
// answers with Value, Map and Bind (into a struct of its own).
//
//   calculator_host [--mtls] PATH-TO-calculator_plugin
//
// Prints what it got and exits 0 when every answer is the expected one, 1 otherwise.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "qova/any/variant.h"
#include "qova/host/launcher.h"
#include "qova/logging/logger.h"
#include "qova/maps/strany.h"
#include "qova/modelcall/grpc.h"
#include "qova/modelcall/library_logging.h"
#include "qova/modelcall/response.h"

namespace calc {

// The host's own record for a "stats" answer.
struct Stats {
  std::int64_t count = 0;
  double sum = 0, mean = 0, min = 0, max = 0;
};

// Found by Bind through argument-dependent lookup: fills a Stats from a JSON object.
qova::Status QovaBind(const qova::any::Variant& json, Stats* out) {
  using qova::modelcall::BindMember;
  if (auto s = qova::modelcall::ExpectObject(json, "Stats"); !s) return s;
  if (auto s = BindMember(json, "count", &out->count); !s) return s;
  if (auto s = BindMember(json, "sum", &out->sum); !s) return s;
  if (auto s = BindMember(json, "mean", &out->mean); !s) return s;
  if (auto s = BindMember(json, "min", &out->min); !s) return s;
  return BindMember(json, "max", &out->max);
}

}  // namespace calc

namespace {

using qova::modelcall::MakeArgs;

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

int Run(std::string_view path, bool mtls) {
  qova::host::LaunchOptions options;
  options.path = std::string(path);
  options.handshake = qova::modelcall::Handshake;  // cookie variable and protocol version
  options.auto_mtls = mtls;                   // client certificate made in memory
  // The plug-in's JSON records from standard error, relayed at their own level.
  options.logger = std::make_shared<qova::logging::Logger>(qova::logging::Level::Info);

  auto started = qova::host::PluginProcess::Start(std::move(options));
  if (!started.ok()) {
    std::fprintf(stderr, "start: %s\n", started.error().message().c_str());
    return 1;
  }
  std::unique_ptr<qova::host::PluginProcess> plugin = std::move(started).value();
  auto dispensed = plugin->Dispense("model");
  if (!dispensed.ok()) {
    std::fprintf(stderr, "dispense: %s\n", dispensed.error().message().c_str());
    return 1;
  }
  std::shared_ptr<qova::modelcall::Model> model = dispensed.value();

  // 1. A "float" answer, decoded by its tag with Value.
  auto sum = model->Exec("add", MakeArgs({1, 2.5, "0x1p-2"}));
  if (sum.ok()) {
    qova::any::Variant v = qova::modelcall::MustValue(*sum.value());
    Check(v.kind() == qova::any::Kind::kFloat64 && v.as_float64() == 3.75,
          "add 1 2.5 0x1p-2 = " + std::string(sum.value()->Bytes ? *sum.value()->Bytes : ""));
  } else {
    Check(false, "add: " + sum.error().message());
  }

  // 2. A "map" answer: as a MapStrAny with Map, and into a Stats with Bind.
  auto stats = model->Exec("stats", MakeArgs({4, 8, 15, 16, 23, 42}));
  if (stats.ok()) {
    const qova::modelcall::Response& response = *stats.value();
    qova::Result<qova::maps::MapStrAny> m = qova::modelcall::Map(response);
    Check(m.ok() && m->Len() == 5 && m->Get("mean").as_float64() == 18,
          "stats as a map: " + std::string(*response.Bytes));
    calc::Stats s;
    qova::Status bound = qova::modelcall::Bind(response, &s);
    Check(bound.ok() && s.count == 6 && s.sum == 108 && s.min == 4 && s.max == 42,
          "stats bound: count=" + std::to_string(s.count) + " max=" + std::to_string(s.max));
  } else {
    Check(false, "stats: " + stats.error().message());
  }

  // 3. The model's error reaches the host as the call's failure text.
  auto div = model->Exec("div", MakeArgs({1, 0}));
  Check(!div.ok() && div.error().message() == "division by zero",
        "div 1 0 fails: " + (div.ok() ? std::string("(no error)") : div.error().message()));

  // 4. Arguments that are not numbers are refused by the model's conversions.
  auto bad = model->Exec("add", MakeArgs({qova::any::Variant::NewList()}));
  Check(!bad.ok(), "add [] fails: " + (bad.ok() ? std::string("(no error)") : bad.error().message()));

  // Shutdown: the controller stops the plug-in, which exits with status 0.
  auto exit = plugin->Shutdown();
  Check(exit.ok() && !exit->signaled && exit->code == 0,
        "shutdown: " + (exit.ok() ? exit->Describe() : exit.error().message()));
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view path;
  bool mtls = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--mtls") {
      mtls = true;
    } else {
      path = argv[i];
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: calculator_host [--mtls] PATH-TO-calculator_plugin\n");
    return 2;
  }
  qova::modelcall::SilenceLibraryLogging();
  int status = Run(path, mtls);
  std::fflush(nullptr);
  ::_exit(status);  // gRPC's threads may still be winding down
}
