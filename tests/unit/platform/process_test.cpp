/*
 * Tests process launching. run starts a program from an argument vector with no shell, waits for
 * it, and returns its exit code with stdout and stderr captured as raw bytes. start instead
 * returns a pid that terminate, process_exists and wait_for_exit work on. ProcessOptions chooses
 * the working directory, extra environment entries, and whether each stream is captured, discarded
 * or, for stdin, tied to null. The cases cover deaths by signal, startup failures thrown as
 * exceptions, literal arguments, environment layering, the signal state and descriptors a child
 * inherits, and concurrent runs from several threads.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

#include "support/temp_dir.h"

namespace {

using platform::ProcessOptions;

// Runs a script through the shell, for cases that need redirection or $$.
std::vector<std::string> sh(const std::string& script) {
  return {"/bin/sh", "-c", script};
}

ProcessOptions in_dir(const std::string& dir) {
  ProcessOptions options;
  options.working_dir = dir;
  return options;
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status text.
std::string status_field(const std::string& status, const std::string& name) {
  // rfind(prefix, 0) == 0 is a prefix test. The value starts at the first character after the
  // colon that is not a space or tab, as in "SigBlk:\t0000000000000000".
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return "";
}

TEST(ProcessRun, ExitCodes) {
  // A death by signal is reported as the negative signal number, so kill -9 gives -9 and SIGTERM
  // gives -15, while normal exits give their code from 0 to 255.
  struct Case {
    std::string script;
    int code;
  } cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", -9}, {"kill -TERM $$", -15},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::run(sh(c.script)).exit_code, c.code) << c.script;
}

TEST(ProcessRun, StreamsAreCapturedSeparatelyAsRawBytes) {
  // \377\376 make printf emit the bytes 0xff 0xfe, which are not valid UTF-8, to show the output
  // is not decoded as text. Stdout joins both of its printfs and stderr stays apart.
  auto result = platform::run(sh("printf 'out\\377\\376'; printf err >&2; printf more"));
  EXPECT_EQ(result.out, "out\xff\xfemore");
  EXPECT_EQ(result.err, "err");
}

TEST(ProcessRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far beyond a pipe's buffer on each stream, interleaved, so a reader that drains one stream
  // before the other blocks for good.
  constexpr std::size_t kMiB = 1024 * 1024;
  // Stderr gets 1 MiB and then 3 MiB, with 4 MiB to stdout in between, so each stream totals 4 MiB
  // (1048576 + 3145728 = 4194304 bytes).
  auto result = platform::run(sh(
      "head -c 1048576 /dev/zero >&2; head -c 4194304 /dev/zero; head -c 3145728 /dev/zero >&2"));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out.size(), 4 * kMiB);
  EXPECT_EQ(result.err.size(), 4 * kMiB);
  // All 4 MiB of stdout must be NUL bytes from /dev/zero, so nothing was lost or mixed in.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\0'), 4 * kMiB);
}

TEST(ProcessRun, ProgramsThatCannotStartThrow) {
  testsupport::TempDir dir;
  // The file has a script header but is written without the execute bit, so starting it fails with
  // permission denied rather than not-found.
  std::string not_executable = dir.write("plain", "#!/bin/sh\nexit 0\n");
  struct Case {
    std::vector<std::string> argv;
    ProcessOptions options;
    std::errc error;
  } cases[] = {
      {{"/nonexistent/program"}, {}, std::errc::no_such_file_or_directory},
      {{"dezu-no-such-program-on-path"}, {}, std::errc::no_such_file_or_directory},
      {{not_executable}, {}, std::errc::permission_denied},
      {{"/bin/true"}, in_dir(dir / "missing"), std::errc::no_such_file_or_directory},
  };
  // Each case is tried twice: run must throw a std::system_error carrying exactly the expected
  // errno condition, and start must throw as well. A working directory that does not exist fails
  // the same way as a missing program.
  for (const auto& c : cases) {
    try {
      platform::run(c.argv, c.options);
      ADD_FAILURE() << c.argv[0] << " did not throw";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(c.error)) << c.argv[0] << ": " << e.what();
    }
    EXPECT_THROW(platform::start(c.argv, c.options), std::system_error) << c.argv[0];
  }
  // An empty argument vector and an environment entry without '=' are caller errors, reported as
  // std::invalid_argument rather than as system errors.
  EXPECT_THROW(platform::run({}), std::invalid_argument);
  ProcessOptions bad_env;
  bad_env.env_extra = {"NOVALUE"};
  EXPECT_THROW(platform::run({"/bin/true"}, bad_env), std::invalid_argument);
}

TEST(ProcessRun, ArgumentsReachTheProgramLiterally) {
  testsupport::TempDir dir;
  std::string marker = dir / "marker";
  // Through a shell, $(touch ...) would create the marker, ";" would split the command and "*"
  // would expand. printf repeats "%s|" for each argument, so the output lists every one unchanged,
  // and the empty last argument makes the closing "||".
  std::vector<std::string> argv = {"printf", "%s|", "$(touch " + marker + ")", ";", "a b", "*",
                                   "`id`",   ""};
  auto result = platform::run(argv);
  EXPECT_EQ(result.out, "$(touch " + marker + ")|;|a b|*|`id`||");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessRun, EnvironmentIsInheritedWithExtrasLaidOver) {
  ::setenv("DEZU_TEST_INHERITED", "kept", 1);
  ::setenv("DEZU_TEST_REPLACED", "old", 1);
  ProcessOptions options;
  // The added entry's value "a=b" shows that only the first '=' separates the name from the value.
  options.env_extra = {"DEZU_TEST_REPLACED=new", "DEZU_TEST_ADDED=a=b"};
  auto result = platform::run({"env"}, options);
  ::unsetenv("DEZU_TEST_INHERITED");
  ::unsetenv("DEZU_TEST_REPLACED");

  std::vector<std::string> ours;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("DEZU_TEST_", 0) == 0) ours.push_back(line);
  // env prints in no fixed order, so only the test's own variables are kept, and they are sorted
  // before comparing.
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"DEZU_TEST_ADDED=a=b", "DEZU_TEST_INHERITED=kept",
                                            "DEZU_TEST_REPLACED=new"}));
}

TEST(ProcessRun, WorkingDirectoryAndStreamRouting) {
  testsupport::TempDir dir;
  // pwd -P prints the path with symlinks resolved, so it is compared with the canonical form of
  // the temp directory, which may sit behind a symlink.
  EXPECT_EQ(platform::run({"pwd", "-P"}, in_dir(dir.path().string())).out,
            std::filesystem::canonical(dir.path()).string() + "\n");

  ProcessOptions discard;
  discard.discard_stdout = true;
  discard.discard_stderr = true;
  discard.stdin_null = true;
  // With stdin tied to null, cat reads end-of-file at once and the script finishes. Everything it
  // writes is discarded, so both captured strings stay empty.
  auto quiet = platform::run(sh("printf out; printf err >&2; cat; printf x >&2"), discard);
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");

  ProcessOptions only_out;
  only_out.capture_stderr = false;
  only_out.discard_stderr = true;
  only_out.stdin_null = true;
  // Stderr is neither captured nor kept here, so only "out" comes back.
  EXPECT_EQ(platform::run(sh("cat; printf out; printf err >&2"), only_out).out, "out");
}

TEST(ProcessRun, ChildStartsWithDefaultSignalHandling) {
  // The service blocks its stop signals and ignores SIGPIPE; its children must not.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old_mask;
  // SIGTERM is blocked and SIGPIPE and SIGHUP are ignored in the test's own thread; the child must
  // still start with an empty mask and default dispositions.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_hup {};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGHUP, &ignore, &old_hup);

  // The script signals itself. With default handling SIGTERM ends it at once. If SIGTERM stayed
  // blocked, the script would sleep and exit 0, giving 0 instead of -SIGTERM.
  auto killed = platform::run(sh("kill -TERM $$; sleep 5; exit 0"));
  auto status = platform::run({"cat", "/proc/self/status"});

  // The thread's old signal state is restored before the checks, so later tests do not inherit the
  // changed state.
  sigaction(SIGHUP, &old_hup, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  EXPECT_EQ(killed.exit_code, -SIGTERM);
  EXPECT_EQ(status_field(status.out, "SigBlk"), "0000000000000000");
  // Signals 1-31 only: the C library's posix_spawn leaves its own thread-cancel signal (32)
  // ignored, and a program using it installs its handler anyway.
  unsigned long long ignored = std::stoull(status_field(status.out, "SigIgn"), nullptr, 16);
  // In SigIgn, bit n-1 stands for signal n, so the mask 0x7fffffff covers signals 1 to 31.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << status_field(status.out, "SigIgn");
}

TEST(ProcessRun, NoDescriptorLeaksIntoTheChild) {
  testsupport::TempDir dir;
  int with_cloexec = ::open(dir.write("a", "").c_str(), O_RDONLY | O_CLOEXEC);
  int without = ::open(dir.write("b", "").c_str(), O_RDONLY);
  // This descriptor, numbered 100 or above, checks that inherited descriptors are closed beyond
  // the low range too.
  int high = ::fcntl(without, F_DUPFD, 100);  // not close-on-exec either
  ASSERT_GE(with_cloexec, 0);
  ASSERT_GE(without, 0);
  ASSERT_GE(high, 100);

  // ls runs while all three test descriptors are open, so any that leaked would appear among the
  // listed numbers.
  auto result = platform::run({"ls", "/proc/self/fd"});
  ::close(with_cloexec);
  ::close(without);
  ::close(high);
  // 0-2 and the directory ls itself opened to list.
  EXPECT_EQ(result.out, "0\n1\n2\n3\n");
}

TEST(ProcessRun, ConcurrentRunsKeepTheirOwnOutput) {
  constexpr int kThreads = 6;
  constexpr int kRuns = 15;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // With sh -c, the word after the script becomes $0. Each run therefore echoes its own tag to
    // both streams, and output crossed between concurrent runs counts as a mismatch.
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < kRuns; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        auto result =
            platform::run({"/bin/sh", "-c", "printf %s \"$0\"; printf %s \"$0\" >&2", tag});
        if (result.out != tag || result.err != tag || result.exit_code != 0) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each thread writes only its own counter, so no lock is needed, and all six counters must end
  // at zero.
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

TEST(ProcessStart, StartTerminateAndWait) {
  pid_t pid = platform::start({"sleep", "30"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(platform::process_exists(pid));
  // The sleep is ended by SIGTERM and reported as -SIGTERM. Once waited for, the pid no longer
  // exists, and terminating it again is not an error.
  platform::terminate(pid);
  EXPECT_EQ(platform::wait_for_exit(pid), -SIGTERM);
  EXPECT_FALSE(platform::process_exists(pid));
  EXPECT_NO_THROW(platform::terminate(pid));  // already gone

  EXPECT_EQ(platform::wait_for_exit(platform::start(sh("exit 7"))), 7);
  // The pid was already reaped, so waiting on it again throws std::system_error.
  EXPECT_THROW(platform::wait_for_exit(pid), std::system_error);  // no longer our child
  EXPECT_TRUE(platform::process_exists(1));
  // Pid 1 exists and pid 0 is not a process. terminate refuses 0 and -1, values that kill() takes
  // as the caller's process group and every process it may signal.
  EXPECT_FALSE(platform::process_exists(0));
  EXPECT_THROW(platform::terminate(0), std::invalid_argument);
  EXPECT_THROW(platform::terminate(-1), std::invalid_argument);
}

}  // namespace
