// A temporary directory of a test's own, used as a plug-in's TMPDIR so that what the plug-in
// leaves there (socket files) can be seen. Removed, when empty, at the end.
#ifndef QOVA_TESTS_TEMP_DIR_H_
#define QOVA_TESTS_TEMP_DIR_H_

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qova::tests {

class TempDir {
 public:
  // `prefix` names the directory: "/tmp/<prefix>-XXXXXX".
  explicit TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() { ::rmdir(path_.c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The names in the directory, "." and ".." left out.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path_.c_str());
    if (dir == nullptr) return names;
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
  }

 private:
  std::string path_;
};

}  // namespace qova::tests

#endif  // QOVA_TESTS_TEMP_DIR_H_
