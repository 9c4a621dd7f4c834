// The system's text for an errno value as the serving layer's errors carry it, starting in
// lower case ("open <path>: no such file or directory"). Internal to the serving layer.
#ifndef QOVA_PLUGINSERVE_INTERNAL_ERRNO_TEXT_H_
#define QOVA_PLUGINSERVE_INTERNAL_ERRNO_TEXT_H_

#include <cctype>
#include <cstring>
#include <string>

namespace qova::pluginserve {

inline std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_INTERNAL_ERRNO_TEXT_H_
