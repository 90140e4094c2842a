/*
 * Reads passwd entries through the re-entrant lookups and group lists through getgrouplist,
 * retrying each with a larger buffer when it is too small. Both single-user lookups share
 * passwd_entry, which copies the fields out of its own buffer before that buffer is freed.
 * lookup_user refuses names that is_valid_account_name rejects before any lookup.
 */
#include "platform/user_db.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace platform {

namespace {

long buffer_size_hint() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit, so a fixed 16384-byte start is used instead.
  return size > 0 ? size : 16384;
}

// Calls getpwnam_r or getpwuid_r (through `get`) with a buffer grown until the entry fits.
template <class Get>
std::optional<UserInfo> passwd_entry(Get get) {
  std::vector<char> buffer(static_cast<std::size_t>(buffer_size_hint()));
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = get(&entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit, so the buffer doubles. Once it reaches 16 MiB (1 << 24),
    // a further ERANGE is returned as absent like any other error.
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return UserInfo{entry.pw_uid, entry.pw_gid, entry.pw_dir ? entry.pw_dir : "",
                    entry.pw_name ? entry.pw_name : ""};
  }
}

}  // namespace

std::optional<UserInfo> lookup_user(const std::string& name) {
  if (!is_valid_account_name(name)) return std::nullopt;
  return passwd_entry([&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
    return ::getpwnam_r(name.c_str(), entry, buffer, size, found);
  });
}

std::optional<UserInfo> lookup_user_by_uid(uid_t uid) {
  return passwd_entry([&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
    return ::getpwuid_r(uid, entry, buffer, size, found);
  });
}

std::vector<gid_t> user_groups(const UserInfo& user) {
  std::vector<gid_t> groups(32);
  // At most eight tries. With plain doubling from 32, the list can reach 32 * 2^7 = 4096 entries
  // before the throw below.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int count = static_cast<int>(groups.size());
    int rc = ::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count);
    if (rc >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    // Too small: `count` now holds the size needed (glibc), else grow anyway.
    groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
  }
  throw std::system_error(ERANGE, std::generic_category(),
                          "cannot read the groups of " + user.name);
}

bool is_valid_account_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.front() == '-') return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace platform
