/*
 * Tests the single-number host readings: rounding to one decimal, the CPU busy share between two
 * /proc/stat-format snapshots, the memory percentage from a meminfo-format file, the disk
 * percentage for a path, and the process-wide CPU reading measured against the previous call.
 */
#include "system_stats/host_metrics.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

// Rounding acts on the double as stored. 2.25 is an exact tie and goes to the even digit, giving
// 2.2, while 0.05 and 2.35 are stored slightly above the midpoint and round up.
TEST(HostMetrics, Round1TiesToEvenOnTheStoredValue) {
  struct Case {
    double in, out;
  } cases[] = {{2.25, 2.2}, {2.35, 2.4}, {0.05, 0.1}, {12.34, 12.3}, {99.96, 100.0}, {0.0, 0.0}};
  for (const auto& c : cases) EXPECT_EQ(system_stats::round1(c.in), c.out) << c.in;
}

TEST(HostMetrics, CpuPercentFromProcStat) {
  testsupport::TempDir dir;
  // Only the aggregate "cpu" line counts. Snapshot a has total 100+0+100+700+100 = 1000 and busy
  // 200, where idle 700 and iowait 100 are not busy. Snapshot b has total 2000 and busy 400, so
  // the share is (400−200)/(2000−1000) = 20%. Identical snapshots give 0 rather than dividing by
  // zero.
  auto a = system_stats::read_cpu_times(
      dir.write("stat1", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n"));
  auto b = system_stats::read_cpu_times(
      dir.write("stat2", "cpu  200 0 200 1500 100 0 0 0 0 0\ncpu0 1 2 3 4\n"));
  EXPECT_EQ(a.total, 1000u);
  EXPECT_EQ(a.busy, 200u);
  EXPECT_DOUBLE_EQ(system_stats::cpu_percent_between(a, b), 20.0);
  EXPECT_DOUBLE_EQ(system_stats::cpu_percent_between(a, a), 0.0);
  // Input with no cpu line throws.
  EXPECT_ANY_THROW(system_stats::read_cpu_times(dir.write("bad", "intr 1 2\n")));
}

TEST(HostMetrics, MemoryAndDiskFromTheHost) {
  testsupport::TempDir dir;
  // Uses MemAvailable rather than MemFree: (1000−250)/1000 = 75%.
  EXPECT_DOUBLE_EQ(system_stats::memory_usage_percent(dir.write(
                       "meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\nMemAvailable: 250 kB\n")),
                   75.0);
  double disk = system_stats::disk_usage_percent("/");
  EXPECT_GE(disk, 0.0);
  EXPECT_LE(disk, 100.0);
  EXPECT_ANY_THROW(system_stats::disk_usage_percent(dir / "missing"));
  for (int i = 0; i < 2; ++i) {  // the first call in the process answers 0.0, later ones a share
    double cpu = system_stats::cpu_percent_since_last_call();
    EXPECT_GE(cpu, 0.0);
    EXPECT_LE(cpu, 100.0);
  }
}

}  // namespace
