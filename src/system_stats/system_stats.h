#pragma once
// Entry point of the host statistics: picks the measuring code for the running system.
// Thread-safe.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace system_stats {

// Systems whose kernel name (uname's sysname) we know how to measure.
inline constexpr std::array<std::string_view, 2> kSupportedSystems = {"Linux", "Windows"};

using StatsProvider = nlohmann::ordered_json (*)(int interval_ms,
                                                 std::optional<std::string> disk_path);

// The measuring function for `os_name`; throws std::runtime_error
// "Unsupported OS for system stats: '<name>'" for any other system.
StatsProvider get_system_stats_provider(std::string_view os_name);
// The same for the running system.
StatsProvider get_system_stats_provider();

// The host's record as collector::get_system_stats describes it, measured over `interval_ms`.
// Throws std::runtime_error on an unsupported system.
nlohmann::ordered_json get_system_stats(int interval_ms = 250,
                                        std::optional<std::string> disk_path = std::nullopt);

}  // namespace system_stats
