#pragma once
// A real X server for tests: Xvfb on a free display with an X authority file, started as a
// given user under the name "Xorg" (its command line reads "Xorg :N ..."), as the X server of
// an XRDP session is seen by `ps`.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/user_db.h"

namespace testsupport {

// Why X tests cannot run here (Xvfb or xauth missing), or absent when they can.
std::optional<std::string> x11_unavailable();

class XServer {
 public:
  // Writes a fresh cookie to `xauthority` (owned by the user, mode 0600) and starts Xvfb as the
  // user with a `width` × `height` screen on a black background. Throws when it does not come
  // up within 10 seconds.
  XServer(const platform::UserInfo& user, const std::string& xauthority, int width = 1920,
          int height = 1080);
  ~XServer();  // SIGTERM, then waits
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const { return display_; }
  const std::string& xauthority() const { return xauthority_; }
  // "DISPLAY=..." and "XAUTHORITY=..." for a client of this server.
  std::vector<std::string> client_env() const;
  // Runs an X client as root against this server and returns its standard output; throws when
  // it exits with a non-zero status.
  std::string run_client(const std::vector<std::string>& argv) const;

 private:
  std::string display_;
  std::string xauthority_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
