/*
 * Looks at files for tests through lstat and a binary input stream.
 */
#include "qova/testing/files.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace qova::testing {

bool PathExists(const std::string& path) {
  struct stat st;
  // Any failure, not just a missing entry, gives false.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qova::testing
