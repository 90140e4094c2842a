// Screenshots of a user's X desktop. The capture tool runs as the user and hands the image to
// the agent through a pipe (scrot) or a private folder of the user's (gnome-screenshot); the
// agent then writes dore_vureverazo.png as the user, refusing to follow a link there.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "agents/linux/linux_agent.h"
#include "agents/linux/user_files.h"
#include "agents/linux/x_display.h"
#include "logging/failure.h"
#include "platform/fs_identity.h"
#include "platform/process.h"
#include "platform/regular_file.h"
#include "platform/user_db.h"
#include "util/clock.h"
#include "util/fd_write.h"

namespace agents {

namespace fs = std::filesystem;

namespace {

constexpr const char* kScreenshotFile = "dore_vureverazo.png";
constexpr std::chrono::seconds kCapturePause{10};

// The program's path when an executable of that name is on the service's PATH.
std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Larger than any real capture; a planted file cannot make the agent read without bound.
constexpr std::size_t kMaxImageBytes = 256 * 1024 * 1024;

void write_file(const std::string& path, const std::string& bytes) {
  int fd = platform::open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  try {
    util::write_all(fd, bytes.data(), bytes.size(), path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0 && errno != EINTR)
    throw std::system_error(errno, std::generic_category(), path);
}

void check_exit(const std::string& tool, const platform::ProcessResult& result) {
  if (result.exit_code != 0)
    throw std::runtime_error(
        fmt::format("{} exited with status {}: {}", tool, result.exit_code, result.err));
}

// gnome-screenshot cannot write to a pipe: it writes into a folder only the user can reach,
// created by the agent, and the agent reads the image back as the user.
std::string capture_with_gnome_screenshot(const std::string& program, const Desktop& desktop) {
  const platform::UserInfo& user = desktop.user;
  char folder_template[] = "/tmp/dezu-screenshot-XXXXXX";
  if (!::mkdtemp(folder_template))
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  const std::string folder = folder_template;
  bool handed_over = false;
  // Once the folder is the user's, it is removed as the user: nothing the user put into it can
  // lead the removal elsewhere.
  auto remove_folder = [&] {
    std::optional<platform::FsIdentity> identity;
    if (handed_over) identity.emplace(user);
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  std::string bytes;
  try {
    if (::chown(folder.c_str(), user.uid, user.gid) != 0)
      throw std::system_error(errno, std::generic_category(), folder);
    handed_over = true;
    const std::string file = folder + "/screenshot.png";
    check_exit("gnome-screenshot",
               platform::run(desktop.argv({program, "-f", file}), desktop.options()));
    platform::FsIdentity identity(user);
    bytes = platform::read_regular_file(file, kMaxImageBytes);
  } catch (...) {
    remove_folder();
    throw;
  }
  remove_folder();
  return bytes;
}

}  // namespace

std::optional<std::string> LinuxAgent::screenshot(const std::string& username) {
  std::optional<std::string> profile = get_user_profile_dir(username);
  std::error_code ec;
  if (!profile || !fs::is_directory(*profile, ec)) {
    logger().warning(fmt::format("Screenshot directory does not exist for user '{}'", username));
    return std::nullopt;
  }
  const std::string image_path = *profile + "/" + kScreenshotFile;

  auto desktop = find_desktop(username);
  if (!desktop) {
    logger().warning("No display/xauth available yet");
    return std::nullopt;
  }

  try {
    logger().info(fmt::format("Saving screenshot for \"{}\" at \"{}\"", username, image_path));
    util::clock().sleep_for(kCapturePause);

    std::string png;
    if (auto scrot = find_on_path("scrot")) {
      auto result = platform::run(desktop->argv({*scrot, "-"}), desktop->options());
      check_exit("scrot", result);
      png = std::move(result.out);
    } else if (auto gnome = find_on_path("gnome-screenshot")) {
      png = capture_with_gnome_screenshot(*gnome, *desktop);
    } else {
      logger().warning(
          "No supported screenshot utility found. Please install 'scrot' (deb) or "
          "'gnome-screenshot' (rpm)");
      return std::nullopt;
    }
    if (png.empty()) throw std::runtime_error("the capture tool gave no image");
    as_home_owner(username, [&] { write_file(image_path, png); });
  } catch (...) {
    logger().warning(fmt::format("Failed to save screenshot for \"{}\": {}", username,
                                 logging::message_of(std::current_exception())));
    return std::nullopt;
  }

  if (fs::symlink_status(image_path, ec).type() != fs::file_type::regular) return std::nullopt;
  return image_path;
}

}  // namespace agents
