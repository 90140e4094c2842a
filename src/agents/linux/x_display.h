#pragma once
// Pieces of X display discovery and of running X clients on a user's desktop that need no agent
// state: reading `ps` output, the XRDP runtime folder and `xrandr --listmonitors` output.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/user_db.h"

namespace agents {

// The display of the first line that contains "Xorg" and a colon followed by digits: the first
// such colon and its digits (":12"). Absent when no line qualifies.
std::optional<std::string> xorg_display_in(std::string_view ps_output);

// The display of the highest-numbered entry "X<digits>" of an XRDP runtime folder (":10" beats
// ":9"); absent when the folder is missing or holds no such entry.
std::optional<std::string> highest_xrdp_display(const std::string& runtime_dir);

struct MonitorSize {
  int width = 0;
  int height = 0;
};

// The monitors listed by `xrandr --listmonitors`. Throws std::runtime_error when the text is not
// such a listing.
std::vector<MonitorSize> parse_monitor_list(std::string_view xrandr_output);

// A user's X desktop, as the X clients the agent starts there need it. They run as the user:
// the user's own X server then decides what they may do, and the agent never speaks X as root
// to a server the user controls.
struct Desktop {
  platform::UserInfo user;
  std::string display;
  std::string xauthority;

  // `program` prefixed with a drop to the user's ids (nothing for the superuser).
  std::vector<std::string> argv(std::vector<std::string> program) const;
  // DISPLAY, XAUTHORITY and the user's HOME, USER and LOGNAME over the service's environment;
  // standard input from /dev/null.
  platform::ProcessOptions options() const;
};

}  // namespace agents
