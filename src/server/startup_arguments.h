#pragma once
// The saved start-up arguments, install_args.yaml beside the configuration: the registration
// arguments of a start that waited for a domain join, picked up again by the starts after it.

#include <string>

#include <nlohmann/json.hpp>

#include "logging/logger.h"

namespace server {

// Writes the mapping (block style, keys ascending), replacing an earlier file. The file holds a
// registration token: it is created owner-only. Failures are logged, never thrown.
void save_startup_parameters(const std::string& directory, const nlohmann::ordered_json& arguments,
                             logging::Logger& logger);
// The saved mapping, or the empty mapping when there is none or it cannot be read.
nlohmann::ordered_json load_startup_parameters(const std::string& directory,
                                               logging::Logger& logger);
// Deletes the file when it exists. Failures are logged, never thrown.
void clear_startup_parameters(const std::string& directory, logging::Logger& logger);

}  // namespace server
