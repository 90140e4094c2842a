#pragma once
// Helpers of the Linux agent for touching files on a user's behalf.

#include <functional>
#include <string>

namespace agents {

// Runs `step` on the calling thread with the file-system identity of `username` when the user
// database knows the user and the user is not the superuser; otherwise with the service's own.
// Throws std::runtime_error, without running `step`, when the user's identity cannot be taken.
void as_home_owner(const std::string& username, const std::function<void()>& step);

}  // namespace agents
