/*
 * Keeps the agent's YAML configuration in memory as one mapping guarded by a mutex, loaded from
 * the file at construction and written back by save_configuration or update. A load parses the
 * file, reads the token public key file it names, then swaps both in under the lock. Readers get
 * copies of values or a shared pointer to the key. Every save ends in after_save, which pushes the
 * current agent token to log sinks that carry one.
 */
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
#include "util/atomic_file.h"
#include "util/value_text.h"
#include "util/yaml.h"

namespace agents {

namespace fs = std::filesystem;

namespace {

// The file is read in binary mode, so its bytes reach the YAML parser unchanged.
std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open configuration file " + path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Only a hard read error throws; an empty file yields empty text.
  if (in.bad()) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot read configuration file " + path);
  }
  return text.str();
}

}  // namespace

// Trims blanks, ensures one leading slash and drops trailing ones. "  api/v1/ " becomes "/api/v1",
// "/" becomes "", and an absent or blank prefix gives "".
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

  // The key file is read before the lock is taken, so readers never wait on disk input.
  std::shared_ptr<const std::string> key;
  auto key_path = loaded.find("jwt_public_key");
  // The error_code form of is_regular_file does not throw; any error counts as no key.
  if (key_path != loaded.end() && key_path->is_string() && !key_path->get<std::string>().empty()) {
    std::error_code ec;
    const std::string path = key_path->get<std::string>();
    if (fs::is_regular_file(path, ec)) key = std::make_shared<const std::string>(read_whole_file(path));
  }

  {
    std::lock_guard lock(mutex_);
    app_config_ = std::move(loaded);
    // A reload that finds no key keeps the key loaded earlier.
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
    // The change and the write happen under one lock, so no other caller sees or saves a
    // half-applied edit. If change throws, nothing is written, but edits it already made stay in
    // memory.
    change(app_config_);
    write_file(app_config_);
  }
  after_save();
}

// Crash-safe; the file keeps its mode and owner. A new file is private to its owner, as it
// holds the agent token.
void ConfigStore::write_file(const Mapping& mapping) const {
  std::string text = util::yaml::dump(mapping);
  // A save that changes nothing leaves the file alone: the agent saves at every start, and
  // flushing an unchanged file to disk only costs time.
  std::ifstream current(config_file_, std::ios::binary);
  // A missing or unreadable file skips the comparison and is written.
  if (current) {
    std::ostringstream existing;
    existing << current.rdbuf();
    if (existing.str() == text) return;
  }
  util::write_file_atomically(config_file_, text, 0600, true);
}

void ConfigStore::after_save() {
  logger_.debug("The configuration has been saved.");
  const std::optional<std::string> current = util::optional_text(agent_jwt_token());
  for (const auto& sink : logger_.sinks()) {
    auto* bearer = dynamic_cast<logging::TokenBearer*>(sink.get());
    // Sinks already holding the current token are skipped, so the debug line appears once per
    // changed sink.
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
  // The fallback is used only for a missing key; a key stored as null returns null.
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
  // Passing one byte less than the buffer keeps its last byte zero, so a truncated name stays
  // terminated.
  if (::gethostname(name, sizeof name - 1) != 0) {
    logger_.error("Exception getting fqdn of server: " + std::error_code(errno, std::generic_category()).message());
    return std::nullopt;
  }
  std::string host(name);
  // Keeps the text before the first dot, so "web01.corp.local" gives "web01"; a name without a dot
  // is kept whole.
  return host.substr(0, host.find('.'));
}

std::shared_ptr<const std::string> ConfigStore::public_key() const {
  std::lock_guard lock(mutex_);
  // A copy of the pointer keeps the key alive for the caller across reloads. It is null until some
  // load has found a key file.
  return public_key_;
}

}  // namespace agents
