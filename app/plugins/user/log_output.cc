/*
 * Joins a directory name with the log file's name, tidies the result as text alone and opens it,
 * with standard error as the way out of every failure.
 */
#include "app/plugins/user/log_output.h"

#include <fcntl.h>

#include <string>
#include <vector>

namespace qova::user {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." cannot be cancelled: "a/../../b" drops a, then keeps the second ".." and gives
      // "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::shared_ptr<logging::Output> OpenModelLogOutput(std::string_view dir) {
  if (!dir.empty()) {
    // Cleaning comes before the open, so "a/../b" opens b/user.log even when a does not exist.
    std::string path = CleanPath(std::string(dir) + "/user.log");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) return logging::FdOutput(fd, /*owned=*/true);
  }
  return logging::FdOutput(2);
}

}  // namespace qova::user
