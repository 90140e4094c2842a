#pragma once
// Opening files in folders that someone else controls (a user's home): the last step of the path
// is never followed when it is a link, a FIFO never blocks the caller, and only a regular file
// is accepted.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

// open(2) with `flags` plus O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC. Throws std::system_error when
// the open fails (ELOOP for a link) and std::runtime_error when the result is not a regular
// file. The caller closes the descriptor.
int open_regular_file(const std::string& path, int flags, mode_t mode = 0);

// The whole content of the regular file at `path`, opened as above. Throws std::runtime_error
// when it holds more than `limit` bytes.
std::string read_regular_file(const std::string& path, std::size_t limit);

}  // namespace platform
