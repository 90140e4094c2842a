// The Linux script runner: a site or built-in script runs under /bin/bash from a temporary copy
// that defines the script variables in front of the script's own text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agents/linux/linux_agent.h"
#include "agents/linux/user_files.h"
#include "crypto/base64.h"
#include "logging/failure.h"
#include "platform/process.h"
#include "platform/user_db.h"
#include "util/fd_write.h"
#include "util/uuid.h"
#include "util/value_text.h"

namespace agents {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A name the preamble can define without the shell reading anything else into it.
bool shell_identifier(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One line per variable, in order. The values travel as Base64 so that no value can be read
// by the shell as anything but data.
std::string bash_preamble(const ScriptVariables& variables) {
  std::string preamble;
  if (!variables.is_object()) return preamble;
  for (const auto& [name, value] : variables.items()) {
    if (!shell_identifier(name))
      throw std::invalid_argument(fmt::format("'{}' cannot be a script variable's name", name));
    preamble += fmt::format("{}=$(echo \"{}\" | base64 --decode)\n", name,
                            crypto::base64_encode(util::value_text(value)));
  }
  return preamble;
}

// Every CR LF and every lone CR becomes LF.
std::string unix_line_ends(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    if (byte(i + 1) < low || byte(i + 1) > high) return false;
    for (std::size_t k = 2; k < length; ++k)
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
    i += length;
  }
  return true;
}

// The output's lines, split at LF, CR LF and CR, without their ends, each as TAB, line, LF.
std::string indented_lines(const std::string& output, const char* stream) {
  if (!valid_utf8(output))
    throw std::runtime_error(fmt::format("the script's {} is not valid UTF-8", stream));
  std::string out;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find_first_of("\r\n", start);
    if (end == std::string::npos) end = output.size();
    out += '\t';
    out.append(output, start, end - start);
    out += '\n';
    if (end < output.size() && output[end] == '\r' && end + 1 < output.size() &&
        output[end + 1] == '\n')
      ++end;
    start = end + 1;
  }
  return out;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  return text.str();
}

// Removes the temporary script file on every way out of the run.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void set(std::string path) { path_ = std::move(path); }

 private:
  std::string path_;
};

// Creates the file owner-only in the call that creates it (it holds tokens), hands it to
// `owner` before anything is written, then writes `text`.
void write_private_file(const std::string& path, const std::string& text,
                        const std::optional<platform::UserInfo>& owner) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot hand over " + path);
  util::write_all(fd, text.data(), text.size(), path);
  closer.fd = -1;
  if (::close(fd) != 0 && errno != EINTR)
    throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

}  // namespace

void LinuxAgent::execute_script(const std::optional<std::string>& path,
                                const ScriptVariables& variables) {
  const std::string file_path = path ? *path : "None";
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) {
    logger().error(fmt::format("The target script ({}) does not exist.", file_path));
    return;
  }
  auto variable = [&](const char* name) -> Json {
    if (!variables.is_object()) return nullptr;
    auto it = variables.find(name);
    return it == variables.end() ? Json(nullptr) : *it;
  };
  const Json username = variable("username");
  const Json dude_zo = variable("dude_zo");
  const std::string user = username.is_null() ? "" : util::value_text(username);
  const bool session_start = util::truthy(variable("_is_session_start"));

  TemporaryFile temporary;
  try {
    const std::string text = read_whole(*path);
    const bool needs_user = text.find("{username}") != std::string::npos ||
                            text.find("$username") != std::string::npos ||
                            text.find("${username}") != std::string::npos;
    if (needs_user && user.empty()) {
      logger().warning(fmt::format(
          "Script {} requires username but username is None. Skipping execution.", file_path));
      return;
    }
    // A name that cannot be an account would reach runuser's command line, or the script
    // would run as root on its behalf: such a run is refused as a failed one.
    if (!user.empty() && !platform::is_valid_account_name(user))
      throw std::invalid_argument(
          fmt::format("\"{}\" cannot be an account name; the script was not run", user));

    // A user with a home gets the script as themselves, except the script that creates the
    // account.
    std::error_code home_ec;
    const bool as_user = !user.empty() && user != "root" &&
                         fs::exists(fs::symlink_status(home_of(user), home_ec)) &&
                         path->find("create_local_account") == std::string::npos;

    const Json script_path = config().script_path();
    if (!util::truthy(script_path)) throw std::runtime_error("script_path is not set");
    const fs::path tmp_dir = fs::path(util::value_text(script_path)) / "tmp";
    const std::string tmp_path =
        (tmp_dir / (util::uuid4_hex() + "_" + fs::path(*path).filename().string())).string();
    temporary.set(tmp_path);
    fs::create_directories(tmp_dir);
    // The file belongs to the account that runs it.
    write_private_file(tmp_path, bash_preamble(variables) + unix_line_ends(text),
                       as_user ? platform::lookup_user(user) : std::nullopt);

    logger().info(fmt::format("Executing script \"{}\" for \"{}\" ({})", file_path,
                              util::value_text(username), util::value_text(dude_zo)));

    std::vector<std::string> argv;
    if (as_user)
      argv = {"runuser", "-u", user, "--", "/bin/bash", tmp_path};
    else
      argv = {"/bin/bash", tmp_path};
    const platform::ProcessResult result = platform::run(argv);

    std::string report = fmt::format("Script \"{}\" for \"{}\" completed with exit code {}\n",
                                     file_path, util::value_text(username), result.exit_code);
    if (!result.out.empty()) report += "Script Output:\n" + indented_lines(result.out, "output");
    if (!result.err.empty())
      report += "Error Output:\n" + indented_lines(result.err, "error output");
    if (result.exit_code == 0)
      logger().info(report);
    else
      logger().warning(report);

    if (result.exit_code != 0 && session_start) {
      logger().error(fmt::format("Startup script {} failed (exit code {}). Aborting session.",
                                 file_path, result.exit_code));
      throw ScriptFailed(fmt::format("Startup script failed: {}", file_path));
    }
  } catch (...) {
    logger().error(fmt::format("Failure during script execution: {}",
                               logging::describe(std::current_exception())));
    if (session_start) throw;
  }
}

}  // namespace agents
