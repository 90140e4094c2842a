#pragma once
// A per-thread file-system identity: while an active FsIdentity lives, the file operations of
// the thread that created it are checked against the user's uid, primary group and
// supplementary groups, as if the user made them. Files it creates belong to the user, and a
// symbolic link the user planted leads no further than the user could go.
//
// Only the calling thread changes: fsgid and fsuid are per-thread in the kernel, and the
// supplementary groups are set with the raw system call (glibc's setgroups() changes every
// thread of the process). The real and effective ids stay the service's, so the thread keeps
// the right to switch back.
//
// A thread started while the scope is active begins with the user's identity (the kernel copies
// the creating thread's credentials) and keeps it: start no threads inside the scope.
//
// The identity does not survive execve: a program started inside the scope runs with the
// service's own ids. Programs meant to run as a user drop to that user themselves (runuser).
//
// The scope must be destroyed on the thread that created it; it is neither copyable nor movable.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/user_db.h"

namespace platform {

class FsIdentity {
 public:
  // Looks the user up and takes on their identity. Inactive, with nothing changed, when the
  // user is not in the database, is the superuser (uid 0) or any step fails.
  explicit FsIdentity(const std::string& user_name);
  // As above for a user already looked up.
  explicit FsIdentity(const UserInfo& user);
  // Restores the previous fsuid, supplementary groups and fsgid, in that order.
  ~FsIdentity();

  FsIdentity(const FsIdentity&) = delete;
  FsIdentity& operator=(const FsIdentity&) = delete;
  FsIdentity(FsIdentity&&) = delete;
  FsIdentity& operator=(FsIdentity&&) = delete;

  // Whether the thread now acts as the user.
  bool active() const { return active_; }

 private:
  void enter(const UserInfo& user);
  void leave() noexcept;

  bool active_ = false;
  bool fsgid_set_ = false;
  bool groups_set_ = false;
  bool fsuid_set_ = false;
  uid_t previous_fsuid_ = 0;
  gid_t previous_fsgid_ = 0;
  std::vector<gid_t> previous_groups_;
};

// The calling thread's current fsuid and fsgid (for checks and tests).
uid_t current_fsuid();
gid_t current_fsgid();

}  // namespace platform
