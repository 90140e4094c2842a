#pragma once
// Host load figures read from /proc and statvfs, in percent.

#include <cstdint>
#include <optional>
#include <string>

namespace system_stats {

// Cumulative CPU time counters of the whole host (all CPUs), in clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// Reads the first line of /proc/stat (or `stat_path`). Throws when it cannot be read.
CpuTimes read_cpu_times(const std::string& stat_path = "/proc/stat");

// Share of busy time between two readings, 0.0 when no time passed, rounded to one decimal.
double cpu_percent_between(const CpuTimes& before, const CpuTimes& after);

// System-wide CPU use since the previous call in this process, without waiting; 0.0 on the
// first call. Thread-safe.
double cpu_percent_since_last_call();

// (total - available) / total of physical memory, rounded to one decimal. Throws on failure.
double memory_usage_percent(const std::string& meminfo_path = "/proc/meminfo");

// used / (used + available to unprivileged users) of the file system holding `path`, rounded
// to one decimal. Throws on failure.
double disk_usage_percent(const std::string& path);

// Rounds to one decimal as decimal arithmetic would, ties to even (2.25 -> 2.2, 2.35 -> 2.4,
// since 2.35 is stored as slightly more than itself).
double round1(double value);

// The kernel's name as uname reports it: "Linux" here, "Windows" in the Windows build.
std::string os_name();

}  // namespace system_stats
