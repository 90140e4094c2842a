/*
 * Opens a path in a way that refuses a final symbolic link and never blocks on a FIFO, then keeps
 * the descriptor only when fstat shows a regular file. read_regular_file reads such a file whole
 * under a byte cap, so both share the same checks and exceptions.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace platform {

int open_regular_file(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error(path + " is not a regular file");
  }
  return fd;
}

std::string read_regular_file(const std::string& path, std::size_t limit) {
  int fd = open_regular_file(path, O_RDONLY);
  std::string bytes;
  char buffer[65536];
  int error = 0;
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The check follows each append, so a file of exactly limit bytes is returned and one byte
    // more throws.
    if (bytes.size() > limit) {
      ::close(fd);
      throw std::runtime_error(path + " is larger than " + std::to_string(limit) + " bytes");
    }
  }
  ::close(fd);
  if (error != 0) throw std::system_error(error, std::generic_category(), path);
  return bytes;
}

}  // namespace platform
