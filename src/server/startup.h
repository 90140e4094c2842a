#pragma once
// The program's start-up sequence and its outer failure handling. Returns the exit code:
// 0 for a normal end, 1 for any start-up failure or refusal, 2 for a usage error.

#include <string>
#include <vector>

namespace server {

// `args` are the command-line arguments without the program name.
int run(const std::vector<std::string>& args);

// The configuration file to use: `cfg` when it exists, else "config.yaml" in the working
// directory when that exists, else `cfg` unchanged (the load then fails).
std::string find_config_file(const std::string& cfg);

}  // namespace server
