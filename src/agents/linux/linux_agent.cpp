/*
 * Implements the Linux side of BaseAgent: it prepares folders and default key and directory paths
 * in the configuration, resolves user homes and path variables, writes file mappings and ends user
 * sessions. A user's home is always home_root plus the account name, after
 * platform::is_valid_account_name accepts the name. Files written for a user go through
 * as_home_owner, so they belong to that user. process_file_mapping expands its destination with
 * replace_path_variables and streams the content through BaseAgent::fetch_file_mapping_content,
 * opening the file only once the answer is good. get_system_session_id and
 * launch_application_as_user return absent.
 */
#include "agents/linux/linux_agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/linux/user_files.h"
#include "logging/failure.h"
#include "platform/fs_identity.h"
#include "platform/process.h"
#include "platform/user_db.h"
#include "util/fd_write.h"
#include "util/value_text.h"

namespace agents {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Folder in the user's home that holds one marker entry per session, each named with the prefix
// below; logoff counts them.
constexpr const char* kMarkerFolder = ".zuzu_rov";
constexpr const char* kSessionMarkerPrefix = ".map_storage_pids_";

// An optional name as log messages write it: "None" when absent.
std::string text_of(const std::optional<std::string>& value) {
  return value ? *value : "None";
}

// Text normalisation of a path, never touching the file system: runs of "/" become one, "."
// components go, ".." removes the component before it (never above "/"; leading ones of a
// relative path stay), a trailing "/" goes, and nothing at all becomes ".".
std::string normalise_path(const std::string& path) {
  // "/a//b/./../c/" gives "/a/c", "/.." gives "/", "../x/.." gives "..", and "" gives ".".
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The <= lets the last component be read, whether it follows a final "/" or the path has no "/"
  // at all. start then passes the end and the loop stops.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." pops only a real component. At the start of a relative path it is kept, so "../.."
      // stays "../..". In an absolute path it is dropped at the root.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so text in the replacement is never replaced
  // again. "~/a~" with "/home/bob" gives "/home/bob/a/home/bob".
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The service account's home: its HOME, else its entry in the user database.
std::string service_home() {
  // A set HOME is used even when empty; only an unset HOME falls back to the user database.
  if (const char* home = std::getenv("HOME")) return home;
  if (auto user = platform::lookup_user_by_uid(::getuid())) return user->home;
  throw std::runtime_error("the service account has no home");
}

// A file descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting a failed close (where a delayed write error shows).
  void close() {
    // The member is cleared before closing, so the destructor never closes the same number twice,
    // even when this throws. An interrupted close is not reported.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "close");
  }

 private:
  int fd_;
};

}  // namespace

LinuxAgent::LinuxAgent(std::string config_path, std::string version, logging::Logger& logger,
                       LinuxPaths paths)
    : BaseAgent(std::move(config_path), std::move(version), logger), paths_(std::move(paths)) {
  // The certificate folder holds the private key: owner-only, re-applied at every start.
  fs::create_directories(paths_.cert_dir);
  // replace sets exactly owner read, write and execute, removing any group or other bits left from
  // before.
  fs::permissions(paths_.cert_dir, fs::perms::owner_all, fs::perm_options::replace);

  ConfigStore::Value script_path = config().script_path();
  // The script folder is made only when the configuration names one.
  if (script_path.is_string() && !script_path.get<std::string>().empty())
    fs::create_directories(script_path.get<std::string>());
  fs::path config_dir = fs::path(config_file()).parent_path();
  if (!config_dir.empty()) fs::create_directories(config_dir);

  // Default locations for the key files and the transfer folders; register_agent writes keys to
  // whichever paths are configured.
  const std::pair<const char*, std::string> defaults[] = {
      {"server_public_key", paths_.cert_dir + "/cert.pem"},
      {"server_private_key", paths_.cert_dir + "/key.pem"},
      {"jwt_public_key", paths_.cert_dir + "/jwt.pem"},
      {"upload_dir", paths_.root_path + "/Upload"},
      {"download_dir", paths_.root_path + "/Download"},
  };
  // Saved at every start, also when nothing was added.
  config().update([&](ConfigStore::Mapping& mapping) {
    // Keys already present are kept, even with null or empty values; only absent keys get a
    // default.
    for (const auto& [key, value] : defaults)
      if (!mapping.contains(key)) mapping[key] = value;
  });
}

std::string LinuxAgent::home_of(const std::string& username) const {
  // No lookup is made: the home is home_root plus the name, whether or not the account exists.
  return paths_.home_root + "/" + username;
}

bool LinuxAgent::is_file_hidden(const std::string& path) const {
  // Only the last component counts. "/a/.b" and ".x" are hidden, "/.a/b" is not, and a path ending
  // in "/" has an empty last part, so it is not hidden.
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(path)
                                                     : std::string_view(path).substr(slash + 1);
  return !last.empty() && last.front() == '.';
}

std::optional<std::string> LinuxAgent::get_user_profile_dir(
    const std::optional<std::string>& username) {
  if (!username || username->empty()) {
    logger().warning("No username provided to get_user_profile_dir. Returning None.");
    return std::nullopt;
  }
  // A name that cannot be an account would take the path out of the homes folder ("..",
  // "a/b") or read as an option: it has no home. Callers then take their own no-home branch.
  if (!platform::is_valid_account_name(*username)) {
    logger().warning(fmt::format("Invalid user name {}; no home directory.", *username));
    return std::nullopt;
  }
  // The directory is not checked to exist here; get_user_downloads_dir checks it.
  return home_of(*username);
}

std::optional<std::string> LinuxAgent::get_user_downloads_dir(
    const std::optional<std::string>& username) {
  const std::string user_name = text_of(username);
  try {
    std::optional<std::string> profile = get_user_profile_dir(username);
    std::error_code ec;
    // An error while checking counts as no directory.
    if (!profile || !fs::is_directory(*profile, ec)) {
      logger().warning(fmt::format("No home directory found for {}", user_name));
      return std::nullopt;
    }
    std::string downloads = *profile + "/Downloads";
    // Made by the user, so that it is theirs.
    as_home_owner(*username, [&] { fs::create_directories(downloads); });
    return downloads;
  } catch (...) {
    logger().error(fmt::format("Error resolving download dir for {}: {}", user_name,
                               logging::message_of(std::current_exception())));
    return std::nullopt;
  }
}

std::string LinuxAgent::replace_path_variables(const std::string& path,
                                               const std::optional<std::string>& username) {
  if (path.empty()) return path;
  try {
    std::string expanded = path;
    // With a user name, every "~" anywhere in the path and every "$HOME" becomes that user's home,
    // not only a leading one.
    if (username && !username->empty()) {
      // An invalid name throws into the catch below, so the path comes back unexpanded and
      // unnormalised.
      if (!platform::is_valid_account_name(*username))
        throw std::invalid_argument(fmt::format("'{}' cannot be a user name", *username));
      const std::string home = home_of(*username);
      replace_all(expanded, "~", home);
      replace_all(expanded, "$HOME", home);
    } else if (expanded.front() == '~') {
      auto slash = expanded.find('/');
      // When there is no "/", npos as the length takes the rest of the text. "~bob/docs" gives the
      // name "bob" and the rest "/docs".
      std::string name = expanded.substr(1, slash == std::string::npos ? slash : slash - 1);
      std::string rest = slash == std::string::npos ? "" : expanded.substr(slash);
      std::optional<std::string> home;
      if (name.empty()) {
        home = service_home();
      } else if (auto user = platform::lookup_user(name)) {
        home = user->home;
      }
      if (home) {
        while (home->size() > 1 && home->back() == '/') home->pop_back();
        expanded = (home == "/" && !rest.empty()) ? rest : *home + rest;
        if (expanded.empty()) expanded = "/";
      }
    }
    return normalise_path(expanded);
  } catch (...) {
    logger().warning(fmt::format("Failed to expand path variables for '{}': {}", path,
                                 logging::message_of(std::current_exception())));
    return path;
  }
}

void LinuxAgent::process_file_mapping(const Json& mapping,
                                      const std::optional<std::string>& username) {
  // Without an API host nothing is fetched, and nothing is logged.
  if (!util::truthy(config().api_host())) return;

  auto member = [&](const char* key) -> Json {
    if (!mapping.is_object()) return nullptr;
    auto it = mapping.find(key);
    return it == mapping.end() ? Json(nullptr) : *it;
  };
  const Json destination = member("destination");
  const std::string user_name = text_of(username);
  // A server-wide mapping cannot say whose home it means, so it is skipped before any request is
  // made.
  if (!username && destination.is_string()) {
    const auto& text = destination.get_ref<const std::string&>();
    if (text.find('~') != std::string::npos || text.find("$HOME") != std::string::npos) {
      logger().warning(fmt::format(
          "Destination path requires a username, but none was provided. Skipping file mapping "
          "for {}.",
          text));
      return;
    }
  }

  std::optional<std::string> local_path;
  try {
    if (!destination.is_string() || destination.get_ref<const std::string&>().empty())
      throw std::invalid_argument("the file mapping has no destination");
    // A name that cannot be an account never reaches the path.
    if (username && !username->empty() && !platform::is_valid_account_name(*username))
      throw std::invalid_argument(fmt::format("'{}' cannot be a user name", *username));
    // The check above makes an invalid name a logged failure. replace_path_variables would instead
    // catch it and return the path unexpanded.
    local_path = replace_path_variables(destination.get<std::string>(), username);
    const std::string& target = *local_path;

    // The user's own mappings are written as the user; server-wide ones as the service.
    const std::optional<std::string> owner =
        username && !username->empty() ? username : std::nullopt;
    // An empty user name counts as none, so such mappings are written by the service account, and
    // a leading "~" expands to the service's home.
    auto as_writer = [&](const std::function<void()>& step) {
      if (owner)
        as_home_owner(*owner, step);
      else
        step();
    };

    fs::path parent = fs::path(target).parent_path();
    // Missing parent folders are made by the same identity that will write the file.
    if (!parent.empty()) as_writer([&] { fs::create_directories(parent); });

    std::optional<Fd> file;
    // The destination is opened only once the answer is known to be good, so a refused
    // download leaves an existing file as it was.
    fetch_file_mapping_content(
        util::value_text(member("jwt_token")),
        [&] {
          as_writer([&] {
            // O_TRUNC empties an existing file. The 0666 mode is reduced by the process umask and
            // applies only to a new file. Opening inside as_writer makes the user the file's
            // owner; later writes reuse this descriptor.
            int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0) throw std::system_error(errno, std::generic_category(), target);
            file.emplace(fd);
          });
        },
        [&](const char* data, std::size_t size) {
          // Each chunk is written in full through util::write_all. Its failure ends the download
          // through the catch below, and the file keeps what was written up to then.
          util::write_all(file->get(), data, size, target);
        });
    // An answer without a body still makes the file, as an empty one.
    if (!file) throw std::runtime_error("the content request gave no answer");
    // Closed explicitly so that a failed close is logged as a failure; the destructor would ignore
    // it.
    file->close();

    logger().info(
        fmt::format("File written to ({}) for file mapping for user ({}).", target, user_name));
  } catch (...) {
    // The path reads "None" when the failure came before expansion.
    logger().error(
        fmt::format("Failed to download and write file mapping to file ({}) for user ({}): {}",
                    text_of(local_path), user_name, logging::message_of(std::current_exception())));
  }
}

void LinuxAgent::logoff_user_session(const Json& dude_zo,
                                     const std::optional<std::string>& username) {
  const std::string user_name = text_of(username);
  try {
    logger().info(fmt::format("Logging off Linux user session for '{}' (dude_zo={})", user_name,
                              util::value_text(dude_zo)));
    // Absent for a missing or invalid name; the home itself is not checked to exist.
    std::optional<std::string> profile = get_user_profile_dir(username);
    if (!profile) {
      logger().warning(
          fmt::format("Cannot log off session for '{}': no home directory found. Skipping cleanup.",
                      user_name));
      return;
    }
    // pkill -u root would end the service and the whole host with it.
    auto user = platform::lookup_user(*username);
    // Checked by name and, when the account resolves, by uid, so any name mapped to uid 0 is
    // refused too.
    if (*username == "root" || (user && user->uid == 0)) {
      logger().error(
          fmt::format("Refusing to log off '{}': it is the superuser account.", user_name));
      return;
    }

    bool other_sessions = false;
    as_home_owner(*username, [&] {
      const fs::path marker = fs::path(*profile) / kMarkerFolder;
      std::error_code ec;
      // Without a marker folder, the logoff goes straight on to ending the user's processes.
      if (!fs::exists(marker, ec)) return;
      int markers = 0;
      for (fs::directory_iterator it(marker, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(kSessionMarkerPrefix)) ++markers;
      // Two or more markers mean other sessions remain, so nothing is removed or ended. With one
      // or none, the folder is removed and the processes are ended.
      if (markers > 1) {
        other_sessions = true;
        return;
      }
      fs::remove_all(marker, ec);  // a marker folder that stays does no harm
    });
    if (other_sessions) {
      logger().info(
          fmt::format("User {} still has other active sessions; skipping full logoff.", user_name));
      return;
    }

    // Output is not captured, so both tools write to the service's own streams; their exit
    // statuses are not checked.
    platform::ProcessOptions inherit;
    inherit.capture_stdout = false;
    inherit.capture_stderr = false;
    // SIGKILL ends every process of the user at once; loginctl then ends the user's login
    // sessions.
    platform::run({"pkill", "-KILL", "-u", *username}, inherit);
    platform::run({"loginctl", "terminate-user", *username}, inherit);
  } catch (...) {
    logger().error(fmt::format("Failed to log off Linux user '{}': {}", user_name,
                               logging::message_of(std::current_exception())));
  }
}

namespace {

// The user's file-system identity on the calling thread while the scope lives.
class FsImpersonation final : public ImpersonationScope {
 public:
  // The user's identity is held for as long as this scope lives; active() reports whether the
  // switch took effect.
  explicit FsImpersonation(const std::string& username) : identity_(username) {}
  bool active() const override { return identity_.active(); }

 private:
  platform::FsIdentity identity_;
};

}  // namespace

std::unique_ptr<ImpersonationScope> LinuxAgent::impersonate_user(const std::string& username) {
  return std::make_unique<FsImpersonation>(username);
}

std::optional<std::int64_t> LinuxAgent::get_system_session_id(const std::optional<std::string>&,
                                                              const Json&) {
  // Absent whatever the arguments.
  return std::nullopt;
}

void LinuxAgent::as_user_files_owner(const std::optional<std::string>& username,
                                     const std::function<void()>& step) {
  // Same choice as in process_file_mapping: a non-empty name runs the step as the home owner,
  // otherwise the service runs it.
  if (username && !username->empty())
    as_home_owner(*username, step);
  else
    step();
}

std::optional<std::int64_t> LinuxAgent::launch_application_as_user(const std::string&,
                                                                   const std::string&,
                                                                   const std::string&) {
  // Absent for any arguments; nothing is launched.
  return std::nullopt;
}

}  // namespace agents
