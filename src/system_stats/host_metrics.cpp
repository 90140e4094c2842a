/*
 * Computes host load percentages from the kernel's text files and statvfs, each rounded to one
 * decimal through round1. CPU use comes from two readings of the cumulative counters in
 * /proc/stat. cpu_percent_since_last_call keeps the previous reading in function-local statics
 * under a mutex, so its result depends on the order of calls across the process. Memory and disk
 * figures each come from one reading and keep no state.
 */
#include "system_stats/host_metrics.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace system_stats {

double round1(double value) {
  // printf rounds the exact binary value correctly, ties to even.
  std::string text = fmt::format("{:.1f}", value);
  return std::strtod(text.c_str(), nullptr);
}

std::string os_name() {
  struct utsname names {};
  if (::uname(&names) != 0) throw std::system_error(errno, std::generic_category(), "uname");
  return names.sysname;
}

// The first token must be the aggregate "cpu" label; per-CPU lines such as "cpu0" are rejected.
// Fewer than four counters throws, and counters that are not present stay 0.
CpuTimes read_cpu_times(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string label;
  if (!(in >> label) || label != "cpu") throw std::runtime_error("cannot read " + stat_path);
  // user nice system idle iowait irq softirq steal guest guest_nice
  std::uint64_t fields[10] = {};
  std::string line;
  std::getline(in, line);
  std::istringstream values(line);
  int count = 0;
  while (count < 10 && values >> fields[count]) ++count;
  if (count < 4) throw std::runtime_error("cannot read " + stat_path);
  CpuTimes times;
  // guest time is already counted in user and nice.
  for (int i = 0; i < 8; ++i) times.total += fields[i];
  times.busy = times.total - fields[3] - fields[4];
  return times;
}

double cpu_percent_between(const CpuTimes& before, const CpuTimes& after) {
  // A reading that is not newer than the stored one yields 0.0 instead of a negative share.
  if (after.total <= before.total) return 0.0;
  double total = static_cast<double>(after.total - before.total);
  double busy = after.busy > before.busy ? static_cast<double>(after.busy - before.busy) : 0.0;
  // Continuing the example, a later reading of total 1400 and busy 250 gives 100 / 400 * 100 =
  // 25.0.
  double percent = busy / total * 100.0;
  if (percent > 100.0) percent = 100.0;
  return round1(percent);
}

double cpu_percent_since_last_call() {
  static std::mutex mutex;
  static std::optional<CpuTimes> previous;
  // The counters are read before taking the lock, so a slow read does not hold up other callers.
  CpuTimes now = read_cpu_times();
  std::lock_guard lock(mutex);
  double percent = previous ? cpu_percent_between(*previous, now) : 0.0;
  previous = now;
  return percent;
}

double memory_usage_percent(const std::string& meminfo_path) {
  std::ifstream in(meminfo_path);
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  std::optional<std::uint64_t> total, available;
  // Each line is read as key and number, and the rest of the line (the unit) is discarded by
  // getline. The loop stops as soon as both wanted keys have been seen.
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemTotal:") total = value;
    else if (key == "MemAvailable:") available = value;
    if (total && available) break;
  }
  if (!total || !available || *total == 0) throw std::runtime_error("cannot read " + meminfo_path);
  // The min keeps the subtraction from wrapping when available exceeds total. Example: total 8000
  // and available 2000 give 6000 / 8000 = 75.0.
  double used = static_cast<double>(*total - std::min(*total, *available));
  return round1(used / static_cast<double>(*total) * 100.0);
}

double disk_usage_percent(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "statvfs " + path);
  double frsize = static_cast<double>(st.f_frsize);
  // Blocks reserved for root (f_bfree minus f_bavail) count neither as used nor as available.
  // Example: 1000 blocks, 300 free and 250 available give 700 / 950 = 73.7.
  double used = static_cast<double>(st.f_blocks - st.f_bfree) * frsize;
  double avail = static_cast<double>(st.f_bavail) * frsize;
  if (used + avail <= 0) return 0.0;
  return round1(used / (used + avail) * 100.0);
}

}  // namespace system_stats
