// A consumer of an installed qova: writes a map as JSON text and, given the path of the
// installed `user` plug-in, launches it and makes one call through it.
//
//   consumer [PATH-TO-user]
//
// Exit status 0 when every result is the expected one.
#include <cstdio>
#include <memory>
#include <string>

#include "qova/any/variant.h"
#include "qova/host/launcher.h"
#include "qova/jsontext/json.h"
#include "qova/maps/strany.h"
#include "qova/modelcall/grpc.h"

// The package hands a consumer only what the public headers need: simdjson is used inside
// libqova alone, so none of its compile definitions may reach this program.
#ifdef SIMDJSON_THREADS_ENABLED
#error "the qova package passed simdjson's compile definitions on to its consumer"
#endif

namespace {

constexpr char kEcho[] = R"({"args":[1,"a\u003cb",null],"name":"add"})";

qova::any::List Args() { return qova::any::MakeList(qova::any::ListStorage{1, "a<b", nullptr}); }

bool Expect(bool ok, const char* what, const std::string& got) {
  std::printf("%s %s: %s\n", ok ? "ok  " : "FAIL", what, got.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool ok = true;

  qova::maps::MapStrAny m = qova::maps::MakeMap();
  m.Set("name", "add");
  m.Set("args", qova::any::Variant::FromList(Args()));
  qova::Result<std::string> text = qova::jsontext::EncodeJSON(m);
  ok &= Expect(text.ok() && text.value() == kEcho, "EncodeJSON(MakeMap)",
               text.ok() ? text.value() : text.error().message());

  if (argc > 1) {
    qova::host::LaunchOptions options;
    options.path = argv[1];
    options.handshake = qova::modelcall::Handshake;
    auto plugin = qova::host::PluginProcess::Start(std::move(options));
    if (!plugin.ok()) return Expect(false, "start", plugin.error().message()), 1;
    auto model = plugin.value()->Dispense("model");
    if (!model.ok()) return Expect(false, "dispense", model.error().message()), 1;
    auto response = model.value()->Exec("add", Args());
    ok &= Expect(response.ok() && response.value()->Type == "map" &&
                     *response.value()->Bytes == kEcho,
                 "user add 1 \"a<b\" null",
                 response.ok() ? *response.value()->Bytes : response.error().message());
    auto exit = plugin.value()->Shutdown();
    ok &= Expect(exit.ok() && !exit->signaled && exit->code == 0, "shutdown",
                 exit.ok() ? exit->Describe() : exit.error().message());
  }
  std::fflush(stdout);
  return ok ? 0 : 1;
}
