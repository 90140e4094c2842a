#pragma once
// Writing a whole buffer to a file descriptor.

#include <cstddef>
#include <string>

namespace util {

// Writes all `size` bytes to `fd`, resuming after short writes and interruptions. Throws
// std::system_error naming `what`.
void write_all(int fd, const char* data, std::size_t size, const std::string& what);

}  // namespace util
