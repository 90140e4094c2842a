#pragma once
// Runs the built agent as a child process for integration tests: its own working folder,
// standard output and error captured to files, helpers to wait for its port and its exit.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class AgentProcess {
 public:
  // Starts `binary` with `args` in `work_dir`, with extra "NAME=value" environment entries.
  AgentProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::string& work_dir, const std::vector<std::string>& env = {});
  ~AgentProcess();  // kills the process if it still runs
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True once something accepts TCP connections on 127.0.0.1:port (false if the process ended).
  bool wait_for_port(int port, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The exit code (128 + signal when killed), or nothing when still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  void send_signal(int signal);

  std::string out() const;  // what it wrote to standard output so far
  std::string err() const;  // and to standard error

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::string out_path_;
  std::string err_path_;
};

// A TCP port that was free a moment ago.
int free_port();

}  // namespace testsupport
