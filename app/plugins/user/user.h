// User: the echo model that the plug-in executable serves.
//
// Every Exec answers with the JSON object {"args": args, "name": name} (keys in ascending order,
// compact) tagged "map", and writes one debug record "message from user.Exec" through the
// model's logger. An absent argument list stays absent (`null`), an empty one empty (`[]`).
// The model keeps no state between calls; its logger is set once, before serving begins.
//
// Thread-safety: Exec may run on any number of threads at once.
#ifndef APP_PLUGINS_USER_USER_H_
#define APP_PLUGINS_USER_USER_H_

#include <memory>
#include <string>

#include "qova/any/error.h"
#include "qova/any/variant.h"
#include "qova/modelcall/plugin.h"

namespace qova::user {

class User : public modelcall::Model, public modelcall::Plugin {
 public:
  Result<std::unique_ptr<modelcall::Response>> Exec(const std::string& name,
                                                    any::List args) override;
};

}  // namespace qova::user

#endif  // APP_PLUGINS_USER_USER_H_
