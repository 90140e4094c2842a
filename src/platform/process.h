#pragma once
// Starting other programs. Nothing else in the agent calls fork or exec: children started here
// get default signal handling and an empty signal mask (the service blocks its stop signals and
// ignores SIGPIPE), and inherit no descriptor besides 0, 1 and 2.
//
// All functions are thread-safe. No shell is involved: argv is passed to the program as is.
// argv[0] without a '/' is looked up on the service's own PATH (not one set in env_extra).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessOptions {
  // "NAME=value" entries added to the inherited environment, replacing a variable of that name.
  std::vector<std::string> env_extra;
  // The child's working directory; the service's own when absent.
  std::optional<std::string> working_dir;
  // run() collects what these streams carry; start() never does. A stream neither captured nor
  // discarded is inherited. Discarding wins over capturing.
  bool capture_stdout = true;
  bool capture_stderr = true;
  bool discard_stdout = false;  // connect to /dev/null
  bool discard_stderr = false;  // connect to /dev/null
  bool stdin_null = false;      // else inherited
  // Hands the capture pipes to this user: a program that drops to the user can then still
  // reopen its standard streams by name (/dev/stdout), as some tools do.
  std::optional<uid_t> pipe_owner;
};

struct ProcessResult {
  int exit_code = 0;  // the exit status, or -N when the program was ended by signal N
  std::string out;    // raw bytes, no decoding
  std::string err;
};

// Runs the program to its end, without a time limit, collecting both streams in full.
// Throws std::system_error when the program cannot be started (not found, not executable,
// bad working_dir) and std::invalid_argument for an empty argv or an env_extra entry without '='.
ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts the program without waiting and returns its pid; the caller must reap it with
// wait_for_exit(). Errors as for run().
pid_t start(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Waits for a child started by start() and returns its exit code (-N for signal N).
// Throws std::system_error when `pid` is not a child of this process.
int wait_for_exit(pid_t pid);

// Whether a process with this pid exists, including ones we may not signal. False for pid <= 0.
bool process_exists(pid_t pid);

// Sends SIGTERM. A process that is already gone is not an error; other failures throw
// std::system_error. Throws std::invalid_argument for pid <= 0, which would reach a whole group.
void terminate(pid_t pid);

}  // namespace platform
