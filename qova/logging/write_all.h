// Writing a whole buffer to a file descriptor: the one loop that the logger, the serving layer
// and the broker's error line share.
#ifndef QOVA_LOGGING_WRITE_ALL_H_
#define QOVA_LOGGING_WRITE_ALL_H_

#include <string_view>

namespace qova::logging {

// Writes all of `data` to `fd`, retrying partial writes and writes interrupted by a signal
// (EINTR). Returns false at the first other failure, with errno saying why (EIO for a write that
// wrote nothing).
bool WriteAll(int fd, std::string_view data);

}  // namespace qova::logging

#endif  // QOVA_LOGGING_WRITE_ALL_H_
