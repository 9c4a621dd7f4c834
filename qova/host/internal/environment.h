// The plug-in's environment.
//
// Internal to the launcher.
#ifndef QOVA_HOST_INTERNAL_ENVIRONMENT_H_
#define QOVA_HOST_INTERNAL_ENVIRONMENT_H_

#include <string>
#include <vector>

#include "qova/host/launch_options.h"

namespace qova::host::internal {

// The child's environment ("NAME=value" entries): the host's own (when inherited), then the
// caller's entries, then the cookie, PLUGIN_PROTOCOL_VERSIONS and (when not empty)
// PLUGIN_CLIENT_CERT=client_cert_pem, each unless the caller's entries set it.
std::vector<std::string> BuildEnvironment(const LaunchOptions& options,
                                          const std::string& client_cert_pem);

}  // namespace qova::host::internal

#endif  // QOVA_HOST_INTERNAL_ENVIRONMENT_H_
