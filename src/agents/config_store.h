#pragma once
// The agent's persistent settings: one flat YAML mapping in config.yaml, typed as YAML 1.1
// types plain scalars. Accessors return the stored value as it is typed in the file (a port
// written as a quoted string stays a string) or the default when the key is absent.
//
// Thread-safety: one lock guards the mapping and the deployment's public key. Accessors read
// under it. update() holds it from the first change until the file is written, so saves never
// interleave and no reader sees half a change. The lock is never held while logging or while
// remote sinks' tokens are brought up to date.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "logging/logger.h"

namespace agents {

class ConfigStore {
 public:
  using Mapping = nlohmann::ordered_json;
  using Value = nlohmann::ordered_json;

  // Keeps the path and loads it. Throws when the file cannot be read, is not YAML or is not a
  // mapping.
  ConfigStore(std::string config_file, logging::Logger& logger);

  const std::string& config_file() const { return config_file_; }

  // Replaces the mapping with the file's content and re-reads the public key file named by
  // `jwt_public_key` (keeping the previous key, with a warning, when there is none).
  void load_configuration();
  // Writes the mapping back (crash-safe: temporary file, flush, rename) and updates remote
  // sinks' token. Throws when the file cannot be written.
  void save_configuration();
  // Applies `change` to the mapping and saves, as one step under the lock.
  void update(const std::function<void(Mapping&)>& change);

  // A copy of the whole mapping.
  Mapping snapshot() const;
  // The stored value of `key`, or `fallback` when absent.
  Value get(const std::string& key, Value fallback = nullptr) const;

  // Accessors: the stored value or the default.
  Value port() const { return get("port", 4902); }
  Value ssl() const { return get("ssl", true); }
  Value default_upload_dir() const { return get("upload_dir"); }
  Value default_download_dir() const { return get("download_dir"); }
  Value is_multi_user() const { return get("multi_user", false); }
  Value is_user_sso() const { return get("user_sso", false); }
  Value server_id() const { return get("server_id"); }
  Value log_file() const { return get("log_file"); }
  Value api_host() const { return get("api_host"); }
  Value api_port() const { return get("api_port", 443); }
  Value registered() const { return get("registered", false); }
  Value agent_jwt_token() const { return get("agent_jwt_token"); }
  Value server_public_key() const { return get("server_public_key"); }
  Value server_private_key() const { return get("server_private_key"); }
  Value script_path() const { return get("script_path"); }
  Value debug() const { return get("debug", false); }

  // The stored prefix (empty when absent) passed through sanitize_url_prefix.
  std::string api_url_prefix() const;
  // "https://{api_host}:{api_port}{api_url_prefix}", built on each use.
  std::string api_url_base() const;
  // The host name up to its first "."; absent (with an error logged) when the system cannot
  // tell.
  std::optional<std::string> hostname() const;

  // The bytes of the deployment's public key file; null until a load finds it.
  std::shared_ptr<const std::string> public_key() const;

 private:
  void write_file(const Mapping& mapping) const;
  void after_save();

  const std::string config_file_;
  logging::Logger& logger_;
  mutable std::mutex mutex_;
  Mapping app_config_ = Mapping::object();
  std::shared_ptr<const std::string> public_key_;
};

// Trims blanks, puts one "/" in front and removes every "/" at the end; absent or empty gives "".
std::string sanitize_url_prefix(const std::optional<std::string>& prefix);

}  // namespace agents
