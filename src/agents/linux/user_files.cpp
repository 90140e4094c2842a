/*
 * Runs a step with the file-system identity of a known user other than uid 0; for unknown users
 * and uid 0 it uses the service's own identity.
 */
#include "agents/linux/user_files.h"

#include <stdexcept>

#include "platform/fs_identity.h"
#include "platform/user_db.h"

namespace agents {

void as_home_owner(const std::string& username, const std::function<void()>& step) {
  auto user = platform::lookup_user(username);
  if (!user || user->uid == 0) return step();
  platform::FsIdentity identity(*user);
  // Throws instead of running the step with the service's identity when the user's cannot be
  // taken.
  if (!identity.active())
    throw std::runtime_error("could not take on the file-system identity of " + username);
  step();
}

}  // namespace agents
