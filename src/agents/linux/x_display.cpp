#include "agents/linux/x_display.h"

#include <charconv>
#include <filesystem>
#include <regex>
#include <stdexcept>

namespace agents {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::string> xorg_display_in(std::string_view ps_output) {
  while (!ps_output.empty()) {
    const std::size_t end = ps_output.find('\n');
    const std::string_view line = ps_output.substr(0, end);
    ps_output = end == std::string_view::npos ? std::string_view() : ps_output.substr(end + 1);
    if (line.find("Xorg") == std::string_view::npos) continue;
    for (std::size_t at = line.find(':'); at != std::string_view::npos;
         at = line.find(':', at + 1)) {
      std::size_t digits = at + 1;
      while (digits < line.size() && is_digit(line[digits])) ++digits;
      if (digits > at + 1) return std::string(line.substr(at, digits - at));
    }
  }
  return std::nullopt;
}

std::optional<std::string> highest_xrdp_display(const std::string& runtime_dir) {
  std::error_code ec;
  if (!fs::is_directory(runtime_dir, ec)) return std::nullopt;
  std::optional<std::string> best;
  unsigned long long best_number = 0;
  for (fs::directory_iterator it(runtime_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 2 || name[0] != 'X') continue;
    unsigned long long number = 0;
    auto [last, error] = std::from_chars(name.data() + 1, name.data() + name.size(), number);
    // Digits only; a number too long to hold is no display either.
    if (error != std::errc() || last != name.data() + name.size() || !is_digit(name[1])) continue;
    if (!best || number > best_number) {
      best_number = number;
      best = ":" + name.substr(1);
    }
  }
  return best;
}

std::vector<MonitorSize> parse_monitor_list(std::string_view xrandr_output) {
  // "Monitors: 2" then one line per monitor such as " 0: +*screen 1920/508x1080/286+0+0  screen".
  static const std::regex kHeader(R"(^Monitors:\s*(\d+)\s*$)");
  static const std::regex kMonitor(R"(^\s*\d+:\s+\S+\s+(\d+)/\d+x(\d+)/\d+[+-]\d+[+-]\d+)");
  std::vector<MonitorSize> monitors;
  std::optional<std::size_t> announced;
  std::size_t start = 0;
  const std::string text(xrandr_output);
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    std::smatch match;
    if (!announced && std::regex_search(line, match, kHeader)) {
      announced = std::stoul(match[1]);
    } else if (announced && std::regex_search(line, match, kMonitor)) {
      monitors.push_back({std::stoi(match[1]), std::stoi(match[2])});
    }
  }
  if (!announced || *announced != monitors.size())
    throw std::runtime_error("unexpected monitor listing: " + text);
  return monitors;
}

std::vector<std::string> Desktop::argv(std::vector<std::string> program) const {
  if (user.uid == 0) return program;
  // setpriv replaces itself with the program, so the pid the agent holds is the program's own.
  std::vector<std::string> prefixed = {"setpriv", "--reuid=" + std::to_string(user.uid),
                                       "--regid=" + std::to_string(user.gid), "--init-groups",
                                       "--"};
  prefixed.insert(prefixed.end(), program.begin(), program.end());
  return prefixed;
}

platform::ProcessOptions Desktop::options() const {
  platform::ProcessOptions options;
  options.stdin_null = true;
  options.pipe_owner = user.uid;
  options.env_extra = {"DISPLAY=" + display, "XAUTHORITY=" + xauthority, "HOME=" + user.home,
                       "USER=" + user.name, "LOGNAME=" + user.name};
  return options;
}

}  // namespace agents
