#include "agents/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "logging/token_bearer.h"
#include "util/value_text.h"
#include "util/yaml.h"

namespace agents {

namespace fs = std::filesystem;

namespace {

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open configuration file " + path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot read configuration file " + path);
  }
  return text.str();
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, const std::string& text, const std::string& path) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot write " + path);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string sanitize_url_prefix(const std::optional<std::string>& prefix) {
  if (!prefix || prefix->empty()) return "";
  constexpr const char* kBlanks = " \t\n\r\f\v";
  const std::string& p = *prefix;
  auto first = p.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  std::string text = p.substr(first, p.find_last_not_of(kBlanks) - first + 1);
  if (text.front() != '/') text.insert(text.begin(), '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

ConfigStore::ConfigStore(std::string config_file, logging::Logger& logger)
    : config_file_(std::move(config_file)), logger_(logger) {
  load_configuration();
}

void ConfigStore::load_configuration() {
  Mapping loaded = util::yaml::parse(read_whole_file(config_file_));
  if (!loaded.is_object()) {
    throw std::runtime_error("configuration file " + config_file_ +
                             " does not hold a mapping of settings");
  }

  std::shared_ptr<const std::string> key;
  auto key_path = loaded.find("jwt_public_key");
  if (key_path != loaded.end() && key_path->is_string() && !key_path->get<std::string>().empty()) {
    std::error_code ec;
    const std::string path = key_path->get<std::string>();
    if (fs::is_regular_file(path, ec)) key = std::make_shared<const std::string>(read_whole_file(path));
  }

  {
    std::lock_guard lock(mutex_);
    app_config_ = std::move(loaded);
    if (key) public_key_ = key;
  }
  if (!key) logger_.warning("The jwt_public_key file is not defined or does not exist.");
}

void ConfigStore::save_configuration() {
  {
    std::lock_guard lock(mutex_);
    write_file(app_config_);
  }
  after_save();
}

void ConfigStore::update(const std::function<void(Mapping&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(app_config_);
    write_file(app_config_);
  }
  after_save();
}

// Writes a temporary file beside the configuration, flushes it to disk and renames it over the
// old file, so a crash leaves either the old or the new settings, never half of them. The file
// keeps its mode and owner; a new file is private to its owner, as it holds the agent token.
void ConfigStore::write_file(const Mapping& mapping) const {
  const std::string text = util::yaml::dump(mapping);

  std::error_code ec;
  fs::path target = fs::is_symlink(config_file_, ec) ? fs::canonical(config_file_) : fs::path(config_file_);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

  struct stat old {};
  bool existed = ::stat(target.c_str(), &old) == 0;

  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw_errno("cannot create a temporary file beside " + target.string());
  try {
    write_all(fd, text, temp);
    if (existed) {
      if (::fchmod(fd, old.st_mode & 07777) != 0) throw_errno("cannot set the mode of " + temp);
      if (::geteuid() == 0 && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        throw_errno("cannot set the owner of " + temp);
    }
    if (::fsync(fd) != 0) throw_errno("cannot flush " + temp);
    if (::close(fd) != 0) {
      fd = -1;
      throw_errno("cannot close " + temp);
    }
    fd = -1;
    if (::rename(temp.c_str(), target.c_str()) != 0) throw_errno("cannot replace " + target.string());
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

void ConfigStore::after_save() {
  logger_.debug("The configuration has been saved.");
  Value token = agent_jwt_token();
  std::optional<std::string> current;
  if (!token.is_null()) current = util::value_text(token);
  for (const auto& sink : logger_.sinks()) {
    auto* bearer = dynamic_cast<logging::TokenBearer*>(sink.get());
    if (bearer == nullptr || bearer->api_jwt_token() == current) continue;
    bearer->set_api_jwt_token(current);
    logger_.debug("Updated logger API jwt token.");
  }
}

ConfigStore::Mapping ConfigStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return app_config_;
}

ConfigStore::Value ConfigStore::get(const std::string& key, Value fallback) const {
  std::lock_guard lock(mutex_);
  auto it = app_config_.find(key);
  return it == app_config_.end() ? std::move(fallback) : *it;
}

std::string ConfigStore::api_url_prefix() const {
  Value stored = get("api_url_prefix");
  if (stored.is_null()) return "";
  return sanitize_url_prefix(util::value_text(stored));
}

std::string ConfigStore::api_url_base() const {
  return "https://" + util::value_text(api_host()) + ":" + util::value_text(api_port()) +
         api_url_prefix();
}

std::optional<std::string> ConfigStore::hostname() const {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    logger_.error("Exception getting fqdn of server: " + std::error_code(errno, std::generic_category()).message());
    return std::nullopt;
  }
  std::string host(name);
  return host.substr(0, host.find('.'));
}

std::shared_ptr<const std::string> ConfigStore::public_key() const {
  std::lock_guard lock(mutex_);
  return public_key_;
}

}  // namespace agents
