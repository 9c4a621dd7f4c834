/*
 * Answers a call by packing its name and arguments into a map and encoding it.
 */
#include "app/plugins/user/user.h"

#include <utility>

#include "qova/jsontext/json.h"
#include "qova/maps/strany.h"

namespace qova::user {

Result<std::unique_ptr<modelcall::Response>> User::Exec(const std::string& name, any::List args) {
  Logger->Debug("message from user.Exec");
  maps::MapStrAny result = maps::MakeMap();
  result.Set("name", any::Variant(name));
  result.Set("args", any::Variant::FromList(std::move(args)));
  Result<std::string> text = jsontext::EncodeJSON(result.ToVariant());
  // An argument with no JSON form, such as NaN, ends here, after the debug record.
  if (!text.ok()) return text.error();
  return modelcall::MakeResponse(std::move(text).value(), "map");
}

}  // namespace qova::user
