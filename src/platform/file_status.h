#pragma once
// File status questions the file routes ask: whether a path is a usable directory, how much
// room a file system has, and where a path really leads.
//
// Every call acts with the calling thread's file-system identity (FsIdentity), so inside a
// user's scope the answers are what that user could see.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The directory status probe. Off Windows, `attrs` and `error` stay absent.
struct DirStatus {
  bool exists = false;
  bool is_dir = false;
  std::optional<std::uint32_t> attrs;
  std::optional<std::int64_t> error;
};

DirStatus dir_status(const std::string& path);

// True when the path is a directory (following links), or the probe says it exists as one, or
// the probe was refused access (Windows' ERROR_ACCESS_DENIED, 5).
bool is_usable_directory(const std::string& path);

// Whether the path (following links) is a directory.
bool is_directory(const std::string& path);

// Whether anything, a dangling link included, has this name.
bool entry_exists(const std::string& path);

// Bytes that an unprivileged user may still write on the file system holding `path`.
// Throws std::system_error when it cannot be asked.
std::uint64_t free_space(const std::string& path);

// `path` made absolute, with every symbolic link followed and "." and ".." resolved, as far as
// the path exists: components that do not exist, or that may not be looked at, are kept as
// written (with ".." still applied). Never fails; a loop of links stops after 40 of them.
std::string real_path(const std::string& path);

// `base` joined with `relative` (a `relative` that is absolute stands alone), made absolute
// and normalised as text.
std::string join_absolute(const std::string& base, const std::string& relative);

// Whether `path` is `folder` or lies inside it (both already real paths).
bool path_within(const std::string& path, const std::string& folder);

}  // namespace platform
