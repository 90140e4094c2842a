#include "platform/fs_identity.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>

namespace platform {

namespace {

// setfsuid()/setfsgid() always return the previous value and never report failure: an id that
// is not a valid one (-1) changes nothing and tells the current value, which is how a change is
// verified.
constexpr uid_t kQueryUid = static_cast<uid_t>(-1);
constexpr gid_t kQueryGid = static_cast<gid_t>(-1);

bool set_fsuid(uid_t uid) {
  ::setfsuid(uid);
  return static_cast<uid_t>(::setfsuid(kQueryUid)) == uid;
}

bool set_fsgid(gid_t gid) {
  ::setfsgid(gid);
  return static_cast<gid_t>(::setfsgid(kQueryGid)) == gid;
}

// The raw call: it changes the calling thread only.
bool set_thread_groups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

std::optional<std::vector<gid_t>> thread_groups() {
  int count = ::getgroups(0, nullptr);
  if (count < 0) return std::nullopt;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  count = ::getgroups(count, groups.data());
  if (count < 0) return std::nullopt;
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

}  // namespace

uid_t current_fsuid() { return static_cast<uid_t>(::setfsuid(kQueryUid)); }
gid_t current_fsgid() { return static_cast<gid_t>(::setfsgid(kQueryGid)); }

FsIdentity::FsIdentity(const std::string& user_name) {
  if (auto user = lookup_user(user_name)) enter(*user);
}

FsIdentity::FsIdentity(const UserInfo& user) { enter(user); }

FsIdentity::~FsIdentity() { leave(); }

void FsIdentity::enter(const UserInfo& user) {
  if (user.uid == 0) return;
  std::vector<gid_t> groups;
  try {
    groups = user_groups(user);
  } catch (...) {
    return;
  }
  auto previous_groups = thread_groups();
  if (!previous_groups) return;
  previous_groups_ = std::move(*previous_groups);

  previous_fsgid_ = static_cast<gid_t>(::setfsgid(kQueryGid));
  fsgid_set_ = true;  // from here on leave() puts it back, whatever happened
  if (!set_fsgid(user.gid)) return leave();
  groups_set_ = true;
  if (!set_thread_groups(groups)) return leave();
  previous_fsuid_ = static_cast<uid_t>(::setfsuid(kQueryUid));
  fsuid_set_ = true;
  if (!set_fsuid(user.uid)) return leave();
  active_ = true;
}

void FsIdentity::leave() noexcept {
  // Reverse order of enter(). Each step is attempted even when an earlier one failed, so the
  // thread gets back as much of its identity as the kernel allows.
  if (fsuid_set_) set_fsuid(previous_fsuid_);
  if (groups_set_) set_thread_groups(previous_groups_);
  if (fsgid_set_) set_fsgid(previous_fsgid_);
  fsuid_set_ = groups_set_ = fsgid_set_ = false;
  active_ = false;
}

}  // namespace platform
