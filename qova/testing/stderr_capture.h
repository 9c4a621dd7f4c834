// Redirects descriptor 2 into a temporary file while alive. For tests only.
#ifndef QOVA_TESTING_STDERR_CAPTURE_H_
#define QOVA_TESTING_STDERR_CAPTURE_H_

#include <unistd.h>

#include <cstdio>
#include <string>

namespace qova::testing {

// Redirects descriptor 2 into a temporary file while alive; Text() gives what was written.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  // Restores descriptor 2 and gives everything written to it meanwhile.
  std::string Text() {
    Restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace qova::testing

#endif  // QOVA_TESTING_STDERR_CAPTURE_H_
