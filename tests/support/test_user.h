#pragma once
// A real local account with a home folder under /home for tests that run as root, removed with
// its home afterwards.

#include <stdexcept>
#include <string>

#include "platform/process.h"
#include "platform/user_db.h"
#include "util/uuid.h"

namespace testsupport {

class TestUser {
 public:
  TestUser() : name_("dzt" + util::uuid4_hex().substr(0, 12)) {
    auto result =
        platform::run({"useradd", "-m", "-d", "/home/" + name_, "-s", "/bin/bash", name_});
    if (result.exit_code != 0) throw std::runtime_error("useradd failed: " + result.err);
    info_ = *platform::lookup_user(name_);
  }
  ~TestUser() { platform::run({"userdel", "-r", "-f", name_}); }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  const std::string& name() const { return name_; }
  const platform::UserInfo& info() const { return info_; }
  std::string home() const { return "/home/" + name_; }

 private:
  std::string name_;
  platform::UserInfo info_;
};

}  // namespace testsupport
