#include "platform/file_status.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace platform {
namespace {

constexpr int kMaxLinks = 40;

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string current_directory() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string child_of(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Resolves `parts` onto the real folder `resolved`. A component that does not exist or may not
// be looked at is taken as written.
std::string resolve(std::string resolved, const std::vector<std::string>& parts, int& links) {
  for (const std::string& part : parts) {
    if (part == ".") continue;
    if (part == "..") {
      resolved = parent_of(resolved);
      continue;
    }
    const std::string next = child_of(resolved, part);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ++links > kMaxLinks) {
      resolved = next;
      continue;
    }
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
      resolved = next;
      continue;
    }
    const std::string link(target.data(), static_cast<std::size_t>(n));
    resolved = resolve(link.front() == '/' ? "/" : resolved, split(link), links);
  }
  return resolved;
}

std::string normalise(const std::string& absolute) {
  std::vector<std::string> kept;
  for (std::string& part : split(absolute)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  std::string out;
  for (const std::string& part : kept) out += "/" + part;
  return out.empty() ? "/" : out;
}

}  // namespace

DirStatus dir_status(const std::string& path) {
  DirStatus status;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    status.exists = true;
    status.is_dir = S_ISDIR(st.st_mode);
  }
  return status;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_usable_directory(const std::string& path) {
  if (is_directory(path)) return true;
  const DirStatus status = dir_status(path);
  return (status.exists && status.is_dir) || status.error == 5;
}

bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::uint64_t free_space(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0)
    throw std::system_error(errno, std::generic_category(), "statvfs " + path);
  // f_bavail counts fragments (f_frsize); f_bsize is only the preferred I/O size and may be
  // far larger on some file systems.
  return static_cast<std::uint64_t>(vfs.f_frsize) * static_cast<std::uint64_t>(vfs.f_bavail);
}

std::string real_path(const std::string& path) {
  int links = 0;
  const bool absolute = !path.empty() && path.front() == '/';
  return resolve(absolute ? "/" : resolve("/", split(current_directory()), links), split(path),
                 links);
}

std::string join_absolute(const std::string& base, const std::string& relative) {
  std::string joined;
  if (!relative.empty() && relative.front() == '/') joined = relative;
  else if (base.empty()) joined = relative;
  else joined = base.back() == '/' ? base + relative : base + "/" + relative;
  if (joined.empty() || joined.front() != '/') joined = current_directory() + "/" + joined;
  return normalise(joined);
}

bool path_within(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  if (folder == "/") return !path.empty() && path.front() == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace platform
