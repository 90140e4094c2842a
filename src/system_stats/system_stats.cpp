/*
 * Maps a kernel name to the statistics function and runs it. Each call of get_system_stats
 * resolves the provider again from uname, so an unsupported system throws on every call instead of
 * only once.
 */
#include "system_stats/system_stats.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "system_stats/collector.h"
#include "system_stats/host_metrics.h"

namespace system_stats {

StatsProvider get_system_stats_provider(std::string_view os_name) {
  // The name must match an entry of kSupportedSystems exactly; "linux" in lower case is rejected.
  if (std::find(kSupportedSystems.begin(), kSupportedSystems.end(), os_name) ==
      kSupportedSystems.end())
    throw std::runtime_error("Unsupported OS for system stats: '" + std::string(os_name) + "'");
  // One collector serves both; it picks the system's own sources where they differ.
  return &collector::get_system_stats;
}

StatsProvider get_system_stats_provider() {
  return get_system_stats_provider(os_name());
}

nlohmann::ordered_json get_system_stats(int interval_ms, std::optional<std::string> disk_path) {
  return get_system_stats_provider()(interval_ms, std::move(disk_path));
}

}  // namespace system_stats
