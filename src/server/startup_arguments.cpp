/*
 * Keeps the registration arguments across a restart in install_args.yaml inside the given
 * directory. Saving writes them as YAML, loading reads them back as a JSON object, and clearing
 * deletes the file. All three log what they do. Failures are written to the logger rather than
 * thrown, so start-up can go on without the file.
 */
#include "server/startup_arguments.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/atomic_file.h"
#include "util/yaml.h"

namespace server {

namespace fs = std::filesystem;

namespace {

std::string arguments_path(const std::string& directory) {
  return (fs::path(directory.empty() ? "." : directory) / "install_args.yaml").string();
}

}  // namespace

void save_startup_parameters(const std::string& directory, const nlohmann::ordered_json& arguments,
                             logging::Logger& logger) {
  logger.info("save_startup_parameters " + directory);
  // "unknown" stays in the error message when building the path itself throws.
  std::string path = "unknown";
  try {
    path = arguments_path(directory);
    // Written with mode 0600 because the arguments saved by run_mode include the registration
    // token.
    util::write_file_atomically(path, util::yaml::dump(arguments), 0600, false);
  } catch (const std::exception& e) {
    logger.log(logging::Level::Error, "Failed to persist install args to " + path + ": " + e.what(),
               std::current_exception());
  }
}

nlohmann::ordered_json load_startup_parameters(const std::string& directory,
                                               logging::Logger& logger) {
  logger.info("load_startup_parameters " + directory);
  const std::string path = arguments_path(directory);
  std::error_code ec;
  // A missing file, or an existence check that fails, gives an empty object, which run_mode treats
  // as nothing saved.
  if (!fs::exists(path, ec)) return nlohmann::ordered_json::object();
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream text;
    text << in.rdbuf();
    logger.info("Loaded install args from " + path);
    auto content = util::yaml::parse(text.str());
    // YAML whose top level is not a mapping, such as a list or a single scalar, is treated as
    // empty.
    return content.is_object() ? content : nlohmann::ordered_json::object();
  } catch (const std::exception& e) {
    logger.log(logging::Level::Error, "Failed to load install args from " + path + ": " + e.what(),
               std::current_exception());
    return nlohmann::ordered_json::object();
  }
}

void clear_startup_parameters(const std::string& directory, logging::Logger& logger) {
  logger.info("clear_startup_parameters " + directory);
  const std::string path = arguments_path(directory);
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  // remove returns false and sets ec on failure. The error code is wrapped in an exception pointer
  // so the logger receives it in the same form as the other failures here.
  if (fs::remove(path, ec)) {
    logger.info("Successfully removed persisted install args from " + path);
  } else {
    logger.log(logging::Level::Error,
               "Failed to remove persisted install args at " + path + ": " + ec.message(),
               std::make_exception_ptr(std::system_error(ec)));
  }
}

}  // namespace server
