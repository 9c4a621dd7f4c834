// calculator_plugin: a model plug-in of its own, served with qova::pluginserve::ServeMain.
//
// Operations, each over any number of numeric arguments (numbers, or texts that read as
// numbers, such as "2.5" or "0x1p-2"):
//   "add", "mul"   the sum / product of all arguments            -> tag "float"
//   "sub", "div"   the first argument minus / divided by the rest -> tag "float"
//   "stats"        {"count","max","mean","min","sum"}             -> tag "map"
// Anything else, an argument that is not a number, and a division by zero are errors; the host
// sees them as the failure text of its call.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qova/any/any.h"
#include "qova/any/text.h"
#include "qova/jsontext/json.h"
#include "qova/maps/strany.h"
#include "qova/modelcall/plugin.h"
#include "qova/pluginserve/serve.h"

namespace {

using qova::Error;
using qova::Result;
using qova::any::Any;
using qova::any::Variant;
using qova::modelcall::MakeResponse;
using qova::modelcall::Response;

class Calculator : public qova::modelcall::Model, public qova::modelcall::Plugin {
 public:
  Result<std::unique_ptr<Response>> Exec(const std::string& name,
                                         qova::any::List args) override {
    Logger->Debug("calculator call", {"op", name});  // a no-op logger until SetLogger
    std::vector<double> xs;
    try {
      // CFloat64 reads floats as they are and every other value back from its text; it throws
      // qova::Error for a value that is not a number (a list, a boolean, "abc").
      if (args != nullptr) {
        for (const Variant& arg : *args) xs.push_back(Any(arg).CFloat64());
      }
    } catch (const Error& e) {
      return e;
    }

    if (name == "stats") {
      if (xs.empty()) return Error("stats needs at least one argument");
      double sum = 0;
      for (double x : xs) sum += x;
      qova::maps::MapStrAny m = qova::maps::MakeMap();
      m.Set("count", static_cast<std::int64_t>(xs.size()));
      m.Set("sum", sum);
      m.Set("mean", sum / static_cast<double>(xs.size()));
      m.Set("min", *std::min_element(xs.begin(), xs.end()));
      m.Set("max", *std::max_element(xs.begin(), xs.end()));
      Result<std::string> text = qova::jsontext::EncodeJSON(m);
      if (!text.ok()) return text.error();  // a NaN argument, say
      return MakeResponse(std::move(text).value(), "map");
    }

    double r = 0;
    if (name == "add") {
      for (double x : xs) r += x;
    } else if (name == "mul") {
      r = 1;
      for (double x : xs) r *= x;
    } else if (name == "sub" || name == "div") {
      if (xs.empty()) return Error(name + " needs at least one argument");
      r = xs[0];
      for (size_t i = 1; i < xs.size(); ++i) {
        if (name == "sub") {
          r -= xs[i];
        } else if (xs[i] == 0) {
          return Error("division by zero");
        } else {
          r /= xs[i];
        }
      }
    } else {
      return Error("unknown operation \"" + name + "\"");
    }
    // The "float" tag's bytes are the number's text, which the host reads back with CFloat64.
    return MakeResponse(qova::any::FloatText(r), "float");
  }
};

}  // namespace

int main() {
  // Silences gRPC's own printing, sets the model's logger (Debug, on standard error), serves until
  // the host's Shutdown, and leaves the process with status 0.
  qova::pluginserve::ServeMain(std::make_shared<Calculator>(), qova::modelcall::Level::Debug);
}
