/*
 * Starts and stops a private Xvfb server for tests and runs X clients against it. The constructor
 * picks an unused display number, writes a cookie into the authority file and hands that file to
 * the user. It then launches Xvfb as that user and polls with xrandr until the server answers.
 * client_env() supplies the DISPLAY and XAUTHORITY pair used by both that poll and run_client().
 * The destructor and the failed-start path both terminate and reap the server process.
 */
#include "support/x_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "util/uuid.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Asks the shell whether `command -v` finds the program; a zero exit means it is on PATH.
bool on_path(const std::string& program) {
  return platform::run({"sh", "-c", "command -v " + program}).exit_code == 0;
}

// A display number with neither a lock file nor a socket; from 90 up, away from real desktops.
int free_display() {
  // Starting at 90 plus the process id modulo 50 spreads parallel test processes over starting
  // points 90 to 139; pid 1234, for example, starts at 124. The scan gives up before 400.
  for (int n = 90 + static_cast<int>(::getpid() % 50); n < 400; ++n) {
    std::error_code ec;
    if (!fs::exists("/tmp/.X" + std::to_string(n) + "-lock", ec) &&
        !fs::exists("/tmp/.X11-unix/X" + std::to_string(n), ec))
      return n;
  }
  throw std::runtime_error("no free X display number");
}

}  // namespace

std::optional<std::string> x11_unavailable() {
  // Checks the four tools in this order and reports only the first one missing.
  for (const char* tool : {"Xvfb", "xauth", "xrandr", "scrot"})
    if (!on_path(tool))
      return std::string(tool) + " is not installed (scripts/install-deps installs it)";
  return std::nullopt;
}

XServer::XServer(const platform::UserInfo& user, const std::string& xauthority, int width,
                 int height)
    : xauthority_(xauthority) {
  const int number = free_display();
  display_ = ":" + std::to_string(number);
  fs::create_directories(fs::path(xauthority).parent_path());
  // The "." protocol is xauth's shorthand for MIT-MAGIC-COOKIE-1, and the cookie is a fresh random
  // hex string.
  auto added =
      platform::run({"xauth", "-q", "-f", xauthority, "add", display_, ".", util::uuid4_hex()});
  if (added.exit_code != 0) throw std::runtime_error("xauth failed: " + added.err);
  // Xvfb runs as the user, so the file must be theirs to read; mode 0600 keeps other users out.
  if (::chown(xauthority.c_str(), user.uid, user.gid) != 0 ||
      ::chmod(xauthority.c_str(), 0600) != 0)
    throw std::runtime_error("cannot hand " + xauthority + " to the user");

  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // exec -a Xorg replaces bash with Xvfb, giving it argv[0] "Xorg". -br gives the black
  // background, and -noreset keeps the server up when its last client leaves. With the default
  // size the screen is 1920x1080x24.
  std::vector<std::string> argv = {"bash", "-c",
                                   "exec -a Xorg Xvfb " + display_ + " -screen 0 " + screen +
                                       " -auth " + xauthority + " -nolisten tcp -br -noreset"};
  // For a non-root user, setpriv switches to the user's uid, gid and groups before bash runs; root
  // starts Xvfb directly.
  if (user.uid != 0)
    argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(user.uid),
                               "--regid=" + std::to_string(user.gid), "--init-groups", "--"});
  platform::ProcessOptions quiet;
  quiet.discard_stdout = quiet.discard_stderr = quiet.stdin_null = true;
  pid_ = platform::start(argv, quiet);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    platform::ProcessOptions options;
    options.env_extra = client_env();
    options.stdin_null = true;
    if (platform::run({"xrandr", "--listmonitors"}, options).exit_code == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A constructor that throws gets no destructor call, so the server is stopped and reaped here
  // before the exception.
  platform::terminate(pid_);
  platform::wait_for_exit(pid_);
  throw std::runtime_error("Xvfb did not come up on " + display_);
}

XServer::~XServer() {
  if (pid_ <= 0) return;
  platform::terminate(pid_);
  platform::wait_for_exit(pid_);
  pid_ = -1;
}

std::vector<std::string> XServer::client_env() const {
  return {"DISPLAY=" + display_, "XAUTHORITY=" + xauthority_};
}

std::string XServer::run_client(const std::vector<std::string>& argv) const {
  platform::ProcessOptions options;
  options.env_extra = client_env();
  options.stdin_null = true;
  auto result = platform::run(argv, options);
  if (result.exit_code != 0)
    throw std::runtime_error(argv.front() + " exited with status " +
                             std::to_string(result.exit_code) + ": " + result.err);
  return result.out;
}

}  // namespace testsupport
