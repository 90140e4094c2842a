/*
 * Replaces a file through a staged temporary. The constructor writes the whole text, sets the mode
 * and owner, and flushes and closes the temporary. commit() renames it over the target and then
 * flushes the folder, and the destructor deletes the temporary when commit() was never reached or
 * threw. The object holds only paths once it is built.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "util/fd_write.h"

namespace util {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

StagedFile::StagedFile(const std::string& target, const std::string& text, mode_t mode,
                       bool keep_existing_mode) {
  std::error_code ec;
  // The error_code overload makes a missing target count as "not a link". canonical follows the
  // whole chain of links, so the rename replaces the final file and the link itself stays in
  // place.
  fs::path path = fs::is_symlink(target, ec) ? fs::canonical(target) : fs::path(target);
  target_ = path.string();
  // The temporary sits in the target's own folder so that the rename stays within one file system.
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");

  struct stat old {};
  // The existing mode is used only when the target can be stat'ed; a new file gets `mode`.
  bool keep = keep_existing_mode && ::stat(target_.c_str(), &old) == 0;

  temp_ = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file owner-only; it is widened below only when asked.
  int fd = ::mkostemp(temp_.data(), O_CLOEXEC);
  if (fd < 0) {
    // Clearing the name stops the destructor from unlinking a path that was never created.
    temp_.clear();
    throw_errno("cannot create a temporary file beside " + target_);
  }
  try {
    util::write_all(fd, text.data(), text.size(), "cannot write " + temp_);
    // 07777 drops the file-type bits and keeps the permission bits together with setuid, setgid
    // and sticky.
    if (::fchmod(fd, keep ? (old.st_mode & 07777) : mode) != 0)
      throw_errno("cannot set the mode of " + temp_);
    // Only root may give a file away, so the owner is copied only when running as root.
    if (keep && ::geteuid() == 0 && ::fchown(fd, old.st_uid, old.st_gid) != 0)
      throw_errno("cannot set the owner of " + temp_);
    // The content reaches the disk before the rename makes the target point at it.
    if (::fsync(fd) != 0) throw_errno("cannot flush " + temp_);
  } catch (...) {
    ::close(fd);
    ::unlink(temp_.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    ::unlink(temp_.c_str());
    throw_errno("cannot close " + temp_);
  }
}

StagedFile::~StagedFile() {
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void StagedFile::commit() {
  // When the rename fails, committed_ stays false and the destructor removes the temporary.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) throw_errno("cannot replace " + target_);
  committed_ = true;
  fs::path dir = fs::path(target_).has_parent_path() ? fs::path(target_).parent_path() : ".";
  // Flushing the folder makes the rename itself durable. If the folder cannot be opened, this step
  // is skipped without an error.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

}  // namespace util
