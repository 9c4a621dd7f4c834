// Looking at files from a test: whether a path is there, and a file's whole text.
#ifndef QOVA_TESTING_FILES_H_
#define QOVA_TESTING_FILES_H_

#include <string>

namespace qova::testing {

// Whether anything is at `path`: a file, a socket, a directory or a link (not followed, so a
// dangling link counts too).
bool PathExists(const std::string& path);

// The whole content of the file at `path`, byte for byte; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace qova::testing

#endif  // QOVA_TESTING_FILES_H_
