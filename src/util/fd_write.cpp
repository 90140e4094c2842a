/*
 * Loops write(2) until the whole buffer has gone out or an error other than an interruption
 * occurs.
 */
#include "util/fd_write.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace util {

void write_all(int fd, const char* data, std::size_t size, const std::string& what) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      // A signal that arrives before any byte is written is retried instead of reported.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), what);
    }
    // After a short write, the loop continues from the first byte that was not written.
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace util
