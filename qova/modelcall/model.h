// A model and the result of one call: the plain types that models, hosts and response decoding
// share. Needs no RPC headers, so a host that only decodes results (qova/modelcall/response.h) does
// not pull in gRPC.
#ifndef QOVA_MODELCALL_MODEL_H_
#define QOVA_MODELCALL_MODEL_H_

#include <initializer_list>
#include <memory>
#include <string>

#include "qova/any/error.h"
#include "qova/any/variant.h"

namespace qova::modelcall {

// The result of one model call: the encoded result and the tag that says how to read it.
struct Response {
  any::ByteString Bytes;  // may be absent
  std::string Type;
};

// A Response holding `bytes` (present, possibly empty) tagged `type`:
// `return MakeResponse(text, "map");` in a model's Exec.
std::unique_ptr<Response> MakeResponse(std::string bytes, std::string type);

// A present argument list of `items`, for a call's arguments: `MakeArgs({1, 2.5, "x"})`.
// (`nullptr` is the absent list; `MakeArgs({})` an empty one.)
any::List MakeArgs(std::initializer_list<any::Variant> items);

// A model. Exec may run on several threads at once.
class Model {
 public:
  virtual ~Model() = default;
  // `args` may be absent (null) as distinct from empty. Gives a Response or an error; a
  // null Response without an error is a faulty model, which callers report as an error.
  virtual Result<std::unique_ptr<Response>> Exec(const std::string& name, any::List args) = 0;
};

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_MODEL_H_
