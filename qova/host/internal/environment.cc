/*
 * Assembles the plug-in's environment list by dropping inherited entries whose names the caller or
 * the launcher controls, then appending the caller's entries and the launcher's values for names
 * the caller left out.
 */
#include "qova/host/internal/environment.h"

#include <string_view>

#include "qova/modelcall/handshake_settings.h"

extern char** environ;

namespace qova::host::internal {
namespace {

bool HasVar(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    // The name must be followed directly by '=', so PATH does not match PATHS=x; the size test
    // keeps e[name.size()] in range.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> BuildEnvironment(const LaunchOptions& o,
                                          const std::string& client_cert_pem) {
  std::vector<std::string> env;
  if (o.inherit_environment) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('='));
      // These names are dropped even when nothing replaces them: with an empty client_cert_pem,
      // the host's own PLUGIN_CLIENT_CERT does not reach the plug-in unless the caller sets it.
      bool overridden = HasVar(o.env, name) || name == o.handshake.MagicCookieKey ||
                        name == "PLUGIN_PROTOCOL_VERSIONS" || name == "PLUGIN_CLIENT_CERT" ||
                        name == modelcall::kMaxMessageSizeVariable;
      if (!overridden) env.emplace_back(entry);
    }
  }
  for (const auto& e : o.env) env.push_back(e);
  if (!HasVar(o.env, o.handshake.MagicCookieKey)) {
    env.push_back(o.handshake.MagicCookieKey + "=" + o.handshake.MagicCookieValue);
  }
  if (!HasVar(o.env, "PLUGIN_PROTOCOL_VERSIONS")) {
    std::string list;
    // Versions 1 and 2 give "1,2"; an empty vector gives an empty value.
    for (auto v : o.accepted_versions) list += (list.empty() ? "" : ",") + std::to_string(v);
    env.push_back("PLUGIN_PROTOCOL_VERSIONS=" + list);
  }
  // The plug-in receives requests up to the host's own limit on what it sends.
  if (!HasVar(o.env, modelcall::kMaxMessageSizeVariable)) {
    env.push_back(std::string(modelcall::kMaxMessageSizeVariable) + "=" +
                  std::to_string(o.max_message_size < 0 ? -1 : o.max_message_size));
  }
  if (!client_cert_pem.empty() && !HasVar(o.env, "PLUGIN_CLIENT_CERT")) {
    env.push_back("PLUGIN_CLIENT_CERT=" + client_cert_pem);
  }
  return env;
}

}  // namespace qova::host::internal
