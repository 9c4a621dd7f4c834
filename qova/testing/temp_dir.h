// A temporary directory of a test's own: "/tmp/<prefix>-XXXXXX" (a short path, so that sockets
// made in it fit), for instance a plug-in's TMPDIR, so that what the plug-in leaves there
// (socket files) can be seen. Removed with everything in it at the end.
#ifndef QOVA_TESTING_TEMP_DIR_H_
#define QOVA_TESTING_TEMP_DIR_H_

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qova::testing {

class TempDir {
 public:
  // `prefix` names the directory: "/tmp/<prefix>-XXXXXX".
  explicit TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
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
  // The names of the sockets in the directory whose names begin with `prefix`. A plug-in
  // reserves its socket's name with a plain file first, so a name alone can be seen before
  // the socket is there.
  std::vector<std::string> Sockets(const std::string& prefix) const {
    std::vector<std::string> sockets;
    for (auto& name : Entries()) {
      struct stat st {};
      if (name.rfind(prefix, 0) == 0 && ::lstat((path_ + "/" + name).c_str(), &st) == 0 &&
          S_ISSOCK(st.st_mode)) {
        sockets.push_back(std::move(name));
      }
    }
    return sockets;
  }

 private:
  std::string path_;
};

}  // namespace qova::testing

#endif  // QOVA_TESTING_TEMP_DIR_H_
