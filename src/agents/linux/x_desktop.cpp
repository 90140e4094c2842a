// Finding a user's X desktop: the display of their XRDP session, its authority file, and the
// geometry of its monitors.
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "agents/linux/linux_agent.h"
#include "agents/linux/x_display.h"
#include "logging/failure.h"
#include "platform/process.h"
#include "platform/user_db.h"

namespace agents {

namespace fs = std::filesystem;

namespace {

platform::UserInfo known_user(const std::string& username) {
  auto user = platform::lookup_user(username);
  if (!user) throw std::runtime_error(fmt::format("getpwnam(): name not found: '{}'", username));
  return *user;
}

}  // namespace

std::optional<std::string> LinuxAgent::get_display_from_process(const std::string& username) {
  try {
    const platform::UserInfo user = known_user(username);
    const std::optional<std::string> candidate =
        highest_xrdp_display(fmt::format("{}/{}/xrdp", paths_.run_user_root, user.uid));

    platform::ProcessOptions options;
    options.stdin_null = true;
    auto ps = platform::run({"ps", "-u", user.name, "-o", "pid,args"}, options);
    // ps also fails when the user has no processes: then no display is taken at all.
    if (ps.exit_code != 0)
      throw std::runtime_error(
          fmt::format("ps -u {} exited with status {}", user.name, ps.exit_code));
    if (auto display = xorg_display_in(ps.out)) return display;
    return candidate;
  } catch (...) {
    logger().warning("Failed to detect XRDP display: " +
                     logging::message_of(std::current_exception()));
    return std::nullopt;
  }
}

std::optional<std::string> LinuxAgent::get_user_xauthority(const std::string& username) {
  try {
    const platform::UserInfo user = known_user(username);
    std::error_code ec;
    const std::string xrdp = fmt::format("{}/{}/xrdp/.Xauthority", paths_.run_user_root, user.uid);
    if (fs::exists(xrdp, ec)) return xrdp;
    const std::string home = (fs::path(user.home) / ".Xauthority").string();
    if (fs::exists(home, ec)) return home;
    return std::nullopt;
  } catch (...) {
    logger().warning("Failed to detect Xauthority: " +
                     logging::message_of(std::current_exception()));
    return std::nullopt;
  }
}

std::optional<Desktop> LinuxAgent::find_desktop(const std::string& username) {
  auto display = get_display_from_process(username);
  auto xauthority = get_user_xauthority(username);
  if (!display || !xauthority) return std::nullopt;
  auto user = platform::lookup_user(username);
  if (!user) return std::nullopt;
  return Desktop{*user, *display, *xauthority};
}

double LinuxAgent::get_aspect_ratio(const std::string& username) {
  // xrandr in a process of its own rather than Xlib in the agent: Xlib ends the whole process
  // when a connection breaks, and the agent stays free of the X libraries while idle.
  auto desktop = find_desktop(username);
  if (!desktop) throw std::runtime_error("No display/xauth available yet");
  auto listing = platform::run(desktop->argv({"xrandr", "--listmonitors"}), desktop->options());
  if (listing.exit_code != 0)
    throw std::runtime_error(
        fmt::format("xrandr exited with status {}: {}", listing.exit_code, listing.err));
  const std::vector<MonitorSize> monitors = parse_monitor_list(listing.out);
  if (monitors.size() != 1)
    throw std::runtime_error(fmt::format(
        "The display reports {} monitors; the aspect ratio needs exactly one", monitors.size()));
  if (monitors[0].width < 1 || monitors[0].height < 1)
    throw std::runtime_error("The monitor reports no size");
  return static_cast<double>(monitors[0].height) / monitors[0].width;
}

}  // namespace agents
