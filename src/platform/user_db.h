#pragma once
// The local user database (passwd, through NSS). The only place that reads it.
//
// Thread-safe: every call uses the re-entrant lookups.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct UserInfo {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string name;
};

// The user's entry, or absent when the database has none (or cannot be read). A name that
// cannot be an account name (is_valid_account_name) is never looked up and gives absent.
std::optional<UserInfo> lookup_user(const std::string& name);
// The entry of `uid`, or absent.
std::optional<UserInfo> lookup_user_by_uid(uid_t uid);

// The groups the user belongs to: the primary group first, then the supplementary ones.
// Throws std::system_error when the database cannot be read.
std::vector<gid_t> user_groups(const UserInfo& user);

// Whether `name` may be a POSIX account name and so may become part of a path or a command
// line: not empty, not "." or "..", no '/' or NUL, not starting with '-' (where it would read
// as an option).
bool is_valid_account_name(std::string_view name);

}  // namespace platform
