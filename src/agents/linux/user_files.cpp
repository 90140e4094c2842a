#include "agents/linux/user_files.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/fs_identity.h"
#include "platform/user_db.h"

namespace agents {

void as_home_owner(const std::string& username, const std::function<void()>& step) {
  auto user = platform::lookup_user(username);
  if (!user || user->uid == 0) return step();
  platform::FsIdentity identity(*user);
  if (!identity.active())
    throw std::runtime_error("could not take on the file-system identity of " + username);
  step();
}

void write_all(int fd, const char* data, std::size_t size, const std::string& what) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), what);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace agents
