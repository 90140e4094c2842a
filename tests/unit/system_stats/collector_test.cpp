/*
 * Tests the system stats collector: turning nvidia-smi CSV text into averaged GPU figures, running
 * a fake nvidia-smi found through PATH, the key order and JSON types of the full record, memory
 * figures from a meminfo-format file, disk figures for a path, and choosing a platform and default
 * disk. The tests share process-wide state in two places. ScopedPath swaps PATH for the length of
 * a scope and restores it afterwards. RecordingClock, installed through util::ScopedClock, records
 * the waits that get_system_stats asks for, so sampling takes no real time and the test can check
 * the requested intervals.
 */
#include "system_stats/collector.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.h"
#include "system_stats/system_stats.h"
#include "util/clock.h"

namespace {

namespace collector = system_stats::collector;
using collector::GpuStats;
using nlohmann::ordered_json;

// Replaces PATH for one test and puts the old value back.
class ScopedPath {
 public:
  // The old value is saved before setenv overwrites it (third argument 1), so the destructor has
  // something to put back.
  explicit ScopedPath(const std::string& path) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  // Restores the saved PATH, or removes PATH when none was set at construction, so later tests see
  // the environment they started with.
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  // Copies are deleted so that only one object restores PATH for each replacement.
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  // Empty when PATH was unset at construction; the destructor then calls unsetenv instead of
  // setenv.
  std::optional<std::string> old_;
};

// A folder holding an `nvidia-smi` shell script with `body`, for use as the whole PATH.
void write_fake_nvidia_smi(const testsupport::TempDir& dir, const std::string& body) {
  // The shebang line goes in front of body so the file runs as a shell script; the path that
  // dir.write returns is used to set permissions.
  std::string script = dir.write("nvidia-smi", "#!/bin/sh\n" + body);
  // owner_all adds the execute bit; without it the file could be found on PATH but could not be
  // executed.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

// With ordered_json, items() iterates in insertion order, so the result shows the order in which
// the collector wrote its keys.
std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

// Records the waits asked of it and returns at once.
class RecordingClock : public util::Clock {
 public:
  // Returns real time, because only the waits are faked.
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  // Records the wait and returns at once, so the test runs without delay and can compare the
  // intervals that get_system_stats asked for.
  void sleep_for(std::chrono::milliseconds duration) override { slept.push_back(duration); }
  std::shared_ptr<util::OneShotTimer> schedule(std::chrono::milliseconds,
                                               std::function<void()>) override {
    // Any timer request fails the test, because the collector is expected to wait only through
    // sleep_for.
    ADD_FAILURE() << "the collector does not schedule timers";
    return nullptr;
  }

  // Requested waits, in the order they were asked.
  std::vector<std::chrono::milliseconds> slept;
};

// Feeds raw text to parse_nvidia_smi and expects averages over the usable lines, or nullopt when
// no line is usable. In "two GPUs", utilization is (40+60)/2 = 50, memory is (100/400 = 25% and
// 300/400 = 75%) averaged to 50, and temperature is (50+70)/2 = 60. When the memory total is 0 the
// line counts as 0% memory, so the memory figure is (0+50)/2 = 25.
TEST(SystemStatsNvidiaSmi, ParseTable) {
  struct Case {
    const char* name;
    std::string output;
    // Expected percent, memory_used_percent and temp, or nullopt when the parse should find
    // nothing usable.
    std::optional<GpuStats> stats;
  } cases[] = {
      {"two GPUs", "40, 100, 400, 50\n60, 300, 400, 70\n", GpuStats{50.0, 50.0, 60.0}},
      {"N/A skips its line", "40, 100, 400, 50\nN/A, 1, 2, 3\n", GpuStats{40.0, 25.0, 50.0}},
      {"nothing usable", "[Not Supported], 1, 2, 3\n12abc, 1, 2, 3\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"memory total 0 counts as 0%", "10, 5, 0, 30\n30, 50, 100, 50\n",
       GpuStats{20.0, 25.0, 40.0}},
      {"three fields skipped", "10, 5, 100\n20, 10, 100, 40\n", GpuStats{20.0, 10.0, 40.0}},
      {"extra fields ignored", "20, 10, 100, 40, junk, 7\n", GpuStats{20.0, 10.0, 40.0}},
      {"blank lines and CRLF", "\r\n  \n20 , 10,100 ,40\r\n\n\t30,30,100,50 \r\n",
       GpuStats{25.0, 20.0, 45.0}},
      {"empty field", "20, , 100, 40\n", std::nullopt},
      {"number with a space inside", "2 0, 10, 100, 40\n", std::nullopt},
      {"fractions and ties round to even", "0.25, 1, 3, 40.5\n", GpuStats{0.2, 33.3, 40.5}},
  };
  // The case name is streamed into the failure message so that it shows which input failed.
  for (const auto& c : cases) EXPECT_EQ(collector::parse_nvidia_smi(c.output), c.stats) << c.name;
}

// The temporary folder is the whole PATH, so only the fake script can be found. The "fails" case
// prints valid lines but exits with 1 and still expects nullopt, which shows that a nonzero exit
// status outweighs the output. In "works", text written to stderr does not disturb the parse.
TEST(SystemStatsNvidiaSmi, RunsTheProgramFromPath) {
  // The script exits with 2 unless it gets exactly these two arguments. Because "works" expects
  // stats, read_nvidia_smi must pass the query and format arguments unchanged.
  constexpr const char* kExpectArgs =
      "[ $# -eq 2 ] && [ \"$1\" = --query-gpu=utilization.gpu,memory.used,memory.total,"
      "temperature.gpu ] && [ \"$2\" = --format=csv,noheader,nounits ] || exit 2\n";
  struct Case {
    const char* name;
    std::optional<std::string> script;  // none: no nvidia-smi on PATH
    std::optional<GpuStats> stats;
  } cases[] = {
      {"works",
       std::string(kExpectArgs) +
           "echo 'driver chatter' >&2\nprintf '40, 100, 400, 50\\n60, 300, 400, 70\\n'\n",
       GpuStats{50.0, 50.0, 60.0}},
      {"fails", "printf '40, 100, 400, 50\\n'\nexit 1\n", std::nullopt},
      {"no GPU lines", "printf 'No devices were found\\n'\n", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  // Each case gets a fresh folder. For "missing" no script is written, so the lookup finds no
  // program.
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    if (c.script) write_fake_nvidia_smi(dir, *c.script);
    // Declared inside the loop so that PATH is restored at the end of each case.
    ScopedPath path(dir.path().string());
    EXPECT_EQ(collector::read_nvidia_smi(), c.stats) << c.name;

    // An interval of 0 avoids a real wait, since no fake clock is installed here. The GPU fields
    // of the record must match read_nvidia_smi exactly, or be JSON null when it gives nullopt.
    ordered_json record = collector::get_system_stats(0);
    if (c.stats) {
      EXPECT_EQ(record["gpu_percent"], c.stats->percent) << c.name;
      EXPECT_EQ(record["gpu_memory_used_percent"], c.stats->memory_used_percent) << c.name;
      EXPECT_EQ(record["gpu_temp"], c.stats->temp) << c.name;
    } else {
      EXPECT_TRUE(record["gpu_percent"].is_null()) << c.name;
      EXPECT_TRUE(record["gpu_memory_used_percent"].is_null()) << c.name;
      EXPECT_TRUE(record["gpu_temp"].is_null()) << c.name;
    }
  }
}

// An empty PATH folder keeps nvidia-smi out of reach, so the GPU fields are null. RecordingClock
// turns the 40 ms CPU sampling wait into a record.
TEST(SystemStatsRecord, KeysOrderAndTypes) {
  testsupport::TempDir no_programs;
  ScopedPath path(no_programs.path().string());
  RecordingClock clock;
  util::ScopedClock use_clock(clock);

  ordered_json record = system_stats::get_system_stats(40);
  // Compared as a vector, so both the set of keys and their order are checked.
  EXPECT_EQ(keys(record),
            (std::vector<std::string>{"cpu_percent", "cores", "memory_stats", "disk_stats",
                                      "gpu_percent", "gpu_memory_used_percent", "gpu_temp"}));
  ASSERT_TRUE(record["cpu_percent"].is_number_float());
  EXPECT_GE(record["cpu_percent"].get<double>(), 0.0);
  EXPECT_LE(record["cpu_percent"].get<double>(), 100.0);
  ASSERT_TRUE(record["cores"].is_number_integer());
  // cores must equal the number of processors currently online, not the number configured.
  EXPECT_EQ(record["cores"].get<long>(), ::sysconf(_SC_NPROCESSORS_ONLN));

  const ordered_json& memory = record["memory_stats"];
  EXPECT_EQ(keys(memory),
            (std::vector<std::string>{"total", "available", "used", "free", "percent", "active",
                                      "inactive", "buffers", "cached", "shared", "slab"}));
  // Only percent is a float; every other memory field must be an integer.
  for (const auto& item : memory.items())
    EXPECT_EQ(item.value().is_number_float(), item.key() == "percent") << item.key();
  EXPECT_GT(memory["total"].get<std::uint64_t>(), 0u);

  const ordered_json& disk = record["disk_stats"];  // of "/"
  EXPECT_EQ(keys(disk), (std::vector<std::string>{"total", "used", "free", "percent"}));
  EXPECT_TRUE(disk["total"].is_number_integer());
  EXPECT_TRUE(disk["percent"].is_number_float());
  EXPECT_TRUE(record["gpu_percent"].is_null());

  // A disk path that does not exist gives null disk_stats, while memory_stats is still filled. The
  // interval of -5 is recorded as a 0 ms wait.
  record = system_stats::get_system_stats(-5, "/nonexistent/disk");
  EXPECT_TRUE(record["disk_stats"].is_null());
  EXPECT_TRUE(record["memory_stats"].is_object());
  // One wait per call: 40 ms from the first call and 0 ms from the -5 call, which shows that
  // negative intervals are clamped to zero.
  EXPECT_EQ(clock.slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(40),
                                                                 std::chrono::milliseconds(0)}));
}

// Values are in kB and multiplied by 1024. In "full", total = 1000×1024 = 1024000, and percent =
// (1000−600)/1000 = 40.0, using MemAvailable. cached = Cached + SReclaimable = 230 kB. used =
// total − free − buffers − cached = 1000−100−50−230 = 620 kB = 634880. Lines such as SwapCached
// and Active(anon) are ignored. In "sparse" there is no MemAvailable, so available equals total
// and percent is 0. The subtraction 1000−400−700 would go below zero, so used falls back to total
// − free = 600 kB.
TEST(SystemStatsMemory, FromMeminfo) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::string meminfo;
    std::string stats;
  } cases[] = {
      {"full",
       "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    600 kB\n"
       "Buffers:          50 kB\nCached:          200 kB\nSwapCached:       9 kB\n"
       "Active:          300 kB\nInactive:        250 kB\nActive(anon):     7 kB\n"
       "Shmem:            20 kB\nSlab:             80 kB\nSReclaimable:     30 kB\n"
       "HugePages_Total:       3\n",
       R"({"total":1024000,"available":614400,"used":634880,"free":102400,"percent":40.0,)"
       R"("active":307200,"inactive":256000,"buffers":51200,"cached":235520,"shared":20480,)"
       R"("slab":81920})"},
      // Older kernel: no MemAvailable and the rest missing; cache larger than total - free.
      {"sparse", "MemTotal: 1000 kB\nMemFree: 400 kB\nCached: 700 kB\n",
       R"({"total":1024000,"available":1024000,"used":614400,"free":409600,"percent":0.0,)"
       R"("active":0,"inactive":0,"buffers":0,"cached":716800,"shared":0,"slab":0})"},
      {"percent rounds", "MemTotal: 1000 kB\nMemFree: 0 kB\nMemAvailable: 333 kB\n",
       R"({"total":1024000,"available":340992,"used":1024000,"free":0,"percent":66.7,)"
       R"("active":0,"inactive":0,"buffers":0,"cached":0,"shared":0,"slab":0})"},
  };
  // Each case is written to a file named after it. Comparing dump() text checks values, integer or
  // float type, and key order in one step.
  for (const auto& c : cases)
    EXPECT_EQ(collector::read_memory(dir.write(c.name, c.meminfo)).dump(), c.stats) << c.name;
  // A missing file throws runtime_error rather than yielding null, unlike read_disk.
  EXPECT_THROW(collector::read_memory(dir / "missing"), std::runtime_error);
}

// read_disk reports a path that does not exist, or an empty path, as JSON null instead of
// throwing.
TEST(SystemStatsDisk, MeasuresOrReportsNull) {
  ordered_json root = collector::read_disk("/");
  ASSERT_TRUE(root.is_object());
  auto total = root["total"].get<std::uint64_t>();
  auto used = root["used"].get<std::uint64_t>();
  auto free_bytes = root["free"].get<std::uint64_t>();
  EXPECT_GT(total, 0u);
  EXPECT_LE(used + free_bytes, total);  // blocks kept for root count as neither
  EXPECT_GE(root["percent"].get<double>(), 0.0);
  EXPECT_LE(root["percent"].get<double>(), 100.0);
  EXPECT_TRUE(collector::read_disk("/nonexistent/path").is_null());
  EXPECT_TRUE(collector::read_disk("").is_null());
}

// Only "Linux" and "Windows" are accepted, and the match is case-sensitive, so "linux" is refused.
// Each refusal throws runtime_error with the rejected name quoted in the message. The no-argument
// form must accept the host the tests run on.
TEST(SystemStatsPlatform, SupportedSystemsAndDefaultDisk) {
  EXPECT_NE(system_stats::get_system_stats_provider("Linux"), nullptr);
  EXPECT_NE(system_stats::get_system_stats_provider("Windows"), nullptr);
  EXPECT_NO_THROW(system_stats::get_system_stats_provider());
  for (const char* name : {"Darwin", "linux", ""}) {
    try {
      system_stats::get_system_stats_provider(name);
      // Reached only when the call did not throw.
      ADD_FAILURE() << name << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Unsupported OS for system stats: '") + name + "'");
    }
  }

  // On Linux the drive is ignored and the path is always "/". On Windows the drive is followed by
  // a backslash, and an absent or empty drive falls back to C:.
  struct Case {
    const char* os;
    std::optional<std::string_view> drive;
    std::string path;
  } cases[] = {
      {"Linux", std::nullopt, "/"},      {"Linux", "D:", "/"},    {"Windows", "D:", "D:\\"},
      {"Windows", std::nullopt, "C:\\"}, {"Windows", "", "C:\\"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(collector::default_disk_path(c.os, c.drive), c.path)
        << c.os << " " << c.drive.value_or("-");
  // The no-argument form gives "/" on the host these tests run on.
  EXPECT_EQ(collector::default_disk_path(), "/");
}

}  // namespace
