#pragma once
// Measures the host: CPU over a short window, memory, one file system and NVIDIA GPUs.
// Thread-safe; each call blocks for the CPU window plus one nvidia-smi run (when installed).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace system_stats::collector {

// The record, keys in this order: cpu_percent, cores, memory_stats, disk_stats (null when
// `disk_path` cannot be measured), gpu_percent, gpu_memory_used_percent, gpu_temp (all three
// null without a working NVIDIA GPU). A negative interval counts as 0. `disk_path` defaults to
// default_disk_path(). The window is waited out on util::clock().
// Throws when /proc/stat or /proc/meminfo cannot be read.
nlohmann::ordered_json get_system_stats(int interval_ms = 250,
                                        std::optional<std::string> disk_path = std::nullopt);

// The root of the system drive: "/" except on Windows, where it is `system_drive` (the
// SystemDrive variable, "C:" when unset or empty) followed by a backslash.
std::string default_disk_path(std::string_view os_name,
                              std::optional<std::string_view> system_drive);
// The same for the running system.
std::string default_disk_path();

// total, available, used, free, percent, active, inactive, buffers, cached, shared, slab, in
// bytes from meminfo; fields the kernel does not report are 0. Throws without MemTotal.
nlohmann::ordered_json read_memory(const std::string& meminfo_path = "/proc/meminfo");

// total, used, free (available to unprivileged users), percent of the file system holding
// `path`; null when it cannot be measured.
nlohmann::ordered_json read_disk(const std::string& path);

// Means over all GPUs, each rounded to one decimal.
struct GpuStats {
  double percent = 0.0;
  double memory_used_percent = 0.0;
  double temp = 0.0;
  bool operator==(const GpuStats&) const = default;
};

// Reads "utilization, memory used, memory total, temperature" lines, one per GPU. Lines that
// are short or hold a field that is not a number are skipped; nothing when no line is usable.
std::optional<GpuStats> parse_nvidia_smi(std::string_view output);

// Runs nvidia-smi from PATH; nothing when it is missing, fails or reports no usable GPU.
std::optional<GpuStats> read_nvidia_smi();

}  // namespace system_stats::collector
