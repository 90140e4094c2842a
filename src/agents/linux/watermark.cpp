// The watermark overlay on a user's X desktop: its launch once the desktop exists, the monitor
// that catches an early exit, its removal, and the Linux steps of session start and end.
#include <thread>

#include <fmt/format.h>

#include "agents/linux/linux_agent.h"
#include "agents/linux/x_display.h"
#include "logging/failure.h"
#include "platform/child_process.h"
#include "platform/user_db.h"
#include "util/clock.h"
#include "util/value_text.h"

namespace agents {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::chrono::seconds kPoll{1};
constexpr std::chrono::seconds kPauseBeforeStart{5};
constexpr std::chrono::seconds kSessionWait{60};
constexpr std::chrono::seconds kSessionWatermarkTimeout{15};

void run_failure_action(const std::function<void()>& on_failure) {
  if (on_failure) on_failure();
}

std::optional<std::string> text_member(const Json& details, const char* key) {
  auto it = details.find(key);
  if (it == details.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

LinuxAgent::~LinuxAgent() {
  std::unique_lock lock(monitors_mutex_);
  stopping_ = true;
  monitors_done_.wait_for(lock, std::chrono::seconds(2), [&] { return monitors_running_ == 0; });
}

void LinuxAgent::launch_watermark_application_as_user(const std::string& username,
                                                      const WatermarkArguments& arguments,
                                                      std::chrono::seconds session_wait,
                                                      std::chrono::seconds watermark_timeout,
                                                      std::function<void()> on_failure) {
  logger().info(fmt::format("Queued watermark for '{}' ({})", username, arguments.text));
  const std::string program = paths_.root_path + "/watermark";
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) {
    logger().error("Watermark binary not found at " + program);
    run_failure_action(on_failure);
    return;
  }

  auto& clock = util::clock();
  const auto began = clock.now();
  std::optional<Desktop> desktop;
  while (!(desktop = find_desktop(username)) && clock.now() - began < session_wait)
    clock.sleep_for(kPoll);
  if (!desktop) {
    logger().warning(fmt::format(
        "No display or Xauthority found for '{}' \u2014 skipping watermark.", username));
    run_failure_action(on_failure);
    return;
  }

  try {
    logger().info(
        fmt::format("Launching watermark as '{}' with DISPLAY={}", username, desktop->display));
    clock.sleep_for(kPauseBeforeStart);

    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.argv.begin(), arguments.argv.end());
    auto child = platform::ChildProcess::start(desktop->argv(argv), desktop->options());
    active_watermarks_.record(username, child);
    logger().info(fmt::format("Watermark process started (PID={})", child->pid()));

    {
      std::lock_guard lock(monitors_mutex_);
      ++monitors_running_;
    }
    try {
      std::thread(&LinuxAgent::watch_watermark, this, username, watermark_timeout, on_failure)
          .detach();
    } catch (...) {
      std::lock_guard lock(monitors_mutex_);
      --monitors_running_;
      throw;
    }
  } catch (...) {
    logger().error(fmt::format("Failed to launch watermark for '{}': {}", username,
                               logging::message_of(std::current_exception())));
    run_failure_action(on_failure);
  }
}

void LinuxAgent::watch_watermark(std::string username, std::chrono::seconds timeout,
                                 std::function<void()> on_failure) {
  try {
    if (auto child = active_watermarks_.find(username)) {
      auto& clock = util::clock();
      const auto began = clock.now();
      bool exited = false;
      while (true) {
        if (!child->running()) {
          exited = true;
          break;
        }
        if (clock.now() - began > timeout) break;
        {
          std::lock_guard lock(monitors_mutex_);
          if (stopping_) break;
        }
        clock.sleep_for(kPoll);
      }
      if (exited) {
        logger().warning("Watermark exited early for " + username);
        run_failure_action(on_failure);
      }
    }
  } catch (...) {
    try {
      logger().exception("Watermark monitor failed for " + username);
    } catch (...) {
    }
  }
  std::lock_guard lock(monitors_mutex_);
  --monitors_running_;
  monitors_done_.notify_all();
}

void LinuxAgent::remove_watermark(const std::optional<std::string>& username) {
  try {
    auto stop = [&](const std::string& user, platform::ChildProcess& child) {
      if (!child.running()) return false;
      logger().info(fmt::format("Stopping watermark for {} (PID={})", user, child.pid()));
      child.terminate();
      return true;
    };
    if (username) {
      auto child = active_watermarks_.take(*username);
      if (!child || !stop(*username, *child))
        logger().debug("No active watermark found for " + *username);
      return;
    }
    for (const auto& [user, child] : active_watermarks_.snapshot()) {
      stop(user, *child);
      active_watermarks_.erase_if(user, child);
    }
  } catch (...) {
    logger().warning("Failed to stop watermark process: " +
                     logging::message_of(std::current_exception()));
  }
}

void LinuxAgent::session_start(const Json& details) {
  // A session the common steps did not report running gets no watermark: the deployment has
  // already been told it is destroyed.
  if (!run_session_start(details)) return;

  const std::optional<std::string> username = text_member(details, "username");
  if (!username || username->empty()) {
    logger().warning(
        "No username provided to session_start. Skipping watermark and user-specific setup.");
    return;
  }
  auto watermark = details.find("watermark");
  if (watermark == details.end() || !watermark->is_object() || watermark->empty()) return;

  const WatermarkArguments arguments = watermark_arguments(*watermark);
  const Json dude_zo = details.value("dude_zo", Json());
  const Json jwt = details.value("jwt", Json());
  auto on_failure = [this, user = *username, dude_zo, jwt] {
    logger().error(fmt::format("Failed to start watermark for {}, aborting session.", user));
    set_session_state(dude_zo, "destroyed", jwt);
  };
  launch_watermark_application_as_user(*username, arguments, kSessionWait, kSessionWatermarkTimeout,
                                       on_failure);
}

void LinuxAgent::session_end(const Json& details) {
  BaseAgent::session_end(details);
  const std::optional<std::string> username = text_member(details, "username");
  remove_watermark(username && !username->empty() ? username : std::nullopt);
}

}  // namespace agents
