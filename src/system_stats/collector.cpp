/*
 * Builds one host statistics record. It holds CPU busy percent over a waited window, the logical
 * core count, memory figures from a meminfo file, disk usage from statvfs and GPU figures averaged
 * over nvidia-smi's lines. get_system_stats is the entry point and calls the readers in turn.
 * parse_nvidia_smi and read_memory work from text or a path given to them, while read_nvidia_smi
 * runs the tool and yields nothing on any failure.
 */
#include "system_stats/collector.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

#include "platform/process.h"
#include "system_stats/host_metrics.h"
#include "util/clock.h"

namespace system_stats::collector {

namespace {

constexpr std::string_view kWhitespace = " \t\r\n\f\v";

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(kWhitespace);
  // All-blank text yields an empty view.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    // Empty pieces are kept: "a,b," gives {"a","b",""}, and empty text gives {""}.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The whole field must be a finite decimal number; nvidia-smi writes "N/A" or
// "[Not Supported]" for what a GPU cannot report.
std::optional<double> parse_number(std::string_view field) {
  double value = 0.0;
  const char* end = field.data() + field.size();
  auto [stop, error] = std::from_chars(field.data(), end, value);
  // from_chars may stop early, so requiring stop == end rejects "12abc". Infinities and NaN are
  // refused too.
  if (field.empty() || error != std::errc() || stop != end || !std::isfinite(value))
    return std::nullopt;
  return value;
}

nlohmann::ordered_json optional_number(const std::optional<GpuStats>& gpu,
                                       double GpuStats::*field) {
  // A missing GPU yields JSON null rather than zero.
  if (!gpu) return nullptr;
  return (*gpu).*field;
}

int logical_cpu_count() {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, reported as 0 cores.
  return count > 0 ? static_cast<int>(count) : 0;
}

}  // namespace

std::string default_disk_path(std::string_view os_name,
                              std::optional<std::string_view> system_drive) {
  // "D:" gives "D:\", and an unset or empty drive gives "C:\". Every other system uses "/".
  if (os_name != "Windows") return "/";
  std::string drive(system_drive.value_or(""));
  if (drive.empty()) drive = "C:";
  return drive + "\\";
}

std::string default_disk_path() {
  const char* drive = std::getenv("SystemDrive");
  return default_disk_path(system_stats::os_name(),
                           drive ? std::optional<std::string_view>(drive) : std::nullopt);
}

nlohmann::ordered_json read_memory(const std::string& meminfo_path) {
  std::map<std::string, std::uint64_t, std::less<>> fields;
  std::ifstream in(meminfo_path);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view rest = trim(std::string_view(line).substr(colon + 1));
    std::uint64_t value = 0;
    auto [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc()) continue;
    // A "MemTotal: 16303412 kB" line becomes bytes; lines without a kB unit, such as page counts,
    // keep their plain number.
    bool kilobytes = trim(rest.substr(static_cast<std::size_t>(stop - rest.data()))) == "kB";
    // A repeated key keeps its last value.
    fields[line.substr(0, colon)] = kilobytes ? value * 1024 : value;
  }
  auto field = [&fields](std::string_view name) -> std::uint64_t {
    auto it = fields.find(name);
    return it == fields.end() ? 0 : it->second;
  };
  // Only MemTotal is required; any other absent field reads as 0.
  if (!fields.contains("MemTotal")) throw std::runtime_error("cannot read " + meminfo_path);

  std::uint64_t total = field("MemTotal");
  std::uint64_t free_bytes = field("MemFree");
  std::uint64_t buffers = field("Buffers");
  // Reclaimable slab is cache the kernel gives back under pressure, like the page cache.
  std::uint64_t cached = field("Cached") + field("SReclaimable");
  // Kernels before 3.14 lack MemAvailable; what could be freed at once is the closest figure.
  std::uint64_t available = fields.contains("MemAvailable")
                                ? field("MemAvailable")
                                : std::min(total, free_bytes + buffers + cached);
  auto signed_total = static_cast<std::int64_t>(total);
  // For example, total 1000, free 100, buffers 50 and cached 900 give -50, so used becomes 1000 −
  // 100 = 900.
  std::int64_t used = signed_total - static_cast<std::int64_t>(free_bytes + buffers + cached);
  // Inside containers the cache can be reported larger than what is left besides free memory.
  if (used < 0)
    used = std::max<std::int64_t>(0, signed_total - static_cast<std::int64_t>(free_bytes));
  // Percent is the unavailable share: 16 GiB total with 4 GiB available gives 75.
  double percent = total == 0 ? 0.0
                              : round1(static_cast<double>(total - std::min(total, available)) /
                                       static_cast<double>(total) * 100.0);

  nlohmann::ordered_json memory;
  memory["total"] = total;
  memory["available"] = available;
  memory["used"] = static_cast<std::uint64_t>(used);
  memory["free"] = free_bytes;
  memory["percent"] = percent;
  memory["active"] = field("Active");
  memory["inactive"] = field("Inactive");
  memory["buffers"] = buffers;
  memory["cached"] = cached;
  memory["shared"] = field("Shmem");
  memory["slab"] = field("Slab");
  return memory;
}

nlohmann::ordered_json read_disk(const std::string& path) {
  struct statvfs st {};
  // A path that cannot be queried yields null disk stats rather than an exception.
  if (::statvfs(path.c_str(), &st) != 0) return nullptr;
  std::uint64_t block = st.f_frsize;
  std::uint64_t total = static_cast<std::uint64_t>(st.f_blocks) * block;
  std::uint64_t used = static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * block;
  // What ordinary users may still write; blocks kept for root count as neither.
  std::uint64_t free_bytes = static_cast<std::uint64_t>(st.f_bavail) * block;
  // Used counts every non-free block, but the percent divides by used plus f_bavail, so root's
  // reserve is left out: 100 blocks with 10 free and 5 available give 90 / 95 ≈ 94.7.
  double percent =
      used + free_bytes == 0
          ? 0.0
          : round1(static_cast<double>(used) / static_cast<double>(used + free_bytes) * 100.0);
  nlohmann::ordered_json disk;
  disk["total"] = total;
  disk["used"] = used;
  disk["free"] = free_bytes;
  disk["percent"] = percent;
  return disk;
}

std::optional<GpuStats> parse_nvidia_smi(std::string_view output) {
  double utilisation = 0.0;
  double memory = 0.0;
  double temperature = 0.0;
  int count = 0;
  for (std::string_view line : split(output, '\n')) {
    line = trim(line);
    if (line.empty()) continue;
    std::vector<std::string_view> fields = split(line, ',');
    // Lines with fewer than four fields, or with any non-number among the first four, are skipped;
    // extra fields are ignored.
    if (fields.size() < 4) continue;
    double values[4];
    bool all_numbers = true;
    for (int i = 0; i < 4 && all_numbers; ++i) {
      auto value = parse_number(trim(fields[static_cast<std::size_t>(i)]));
      all_numbers = value.has_value();
      values[i] = value.value_or(0.0);
    }
    if (!all_numbers) continue;
    utilisation += values[0];
    // The line "35, 2048, 8192, 60" adds utilisation 35, memory 2048 / 8192 = 25% and temperature
    // 60. A zero total adds 0% yet still counts as a GPU.
    memory += values[2] > 0.0 ? values[1] / values[2] * 100.0 : 0.0;
    temperature += values[3];
    ++count;
  }
  if (count == 0) return std::nullopt;
  // Each figure is averaged over the GPUs that parsed.
  return GpuStats{round1(utilisation / count), round1(memory / count), round1(temperature / count)};
}

std::optional<GpuStats> read_nvidia_smi() {
  platform::ProcessOptions options;
  options.capture_stderr = false;
  options.discard_stderr = true;
  options.stdin_null = true;
  try {
    platform::ProcessResult result = platform::run(
        {"nvidia-smi", "--query-gpu=utilization.gpu,memory.used,memory.total,temperature.gpu",
         "--format=csv,noheader,nounits"},
        options);
    // A non-zero exit is treated like an absent tool.
    if (result.exit_code != 0) return std::nullopt;
    return parse_nvidia_smi(result.out);
  } catch (const std::exception&) {
    // Hosts without an NVIDIA driver have no nvidia-smi; that is the common case.
    return std::nullopt;
  }
}

nlohmann::ordered_json get_system_stats(int interval_ms, std::optional<std::string> disk_path) {
  // A negative interval is clamped to no wait; the CPU percentage compares the two samples taken
  // around the sleep.
  auto window = std::chrono::milliseconds(std::max(0, interval_ms));
  CpuTimes before = read_cpu_times();
  util::clock().sleep_for(window);
  CpuTimes after = read_cpu_times();

  // nvidia-smi runs only after the CPU window, so its cost does not fall inside the sample.
  std::optional<GpuStats> gpu = read_nvidia_smi();
  nlohmann::ordered_json record;
  record["cpu_percent"] = cpu_percent_between(before, after);
  record["cores"] = logical_cpu_count();
  // An unreadable meminfo throws and propagates out of the whole call, unlike the disk and GPU
  // readers.
  record["memory_stats"] = read_memory();
  record["disk_stats"] = read_disk(disk_path ? *disk_path : default_disk_path());
  record["gpu_percent"] = optional_number(gpu, &GpuStats::percent);
  record["gpu_memory_used_percent"] = optional_number(gpu, &GpuStats::memory_used_percent);
  record["gpu_temp"] = optional_number(gpu, &GpuStats::temp);
  return record;
}

}  // namespace system_stats::collector
