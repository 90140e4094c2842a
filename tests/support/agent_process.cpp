/*
 * Starts the agent binary with posix_spawn in a given working folder. Standard input comes from
 * /dev/null, and standard output and error go to per-process files in that folder. wait_exit reaps
 * the child once and caches the code. wait_for_port, send_signal and the destructor consult that
 * cache, so a reaped pid is not signalled or waited on again. free_port asks the kernel for a port
 * by binding to port zero.
 */
#include "support/agent_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace testsupport {

AgentProcess::AgentProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::string& work_dir, const std::vector<std::string>& env) {
  // Process id plus a counter keeps the output file names apart across agents started by one test
  // binary and across binaries sharing a folder.
  static int counter = 0;
  std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  out_path_ = work_dir + "/stdout-" + tag + ".txt";
  err_path_ = work_dir + "/stderr-" + tag + ".txt";

  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The argv pointers point into argv_text, which must outlive the spawn call.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The extra entries replace inherited ones of the same name.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_text;
  // Inherited entries whose name matches an extra entry are dropped, and the extras are appended
  // afterwards. For example, an extra "HOME=/x" replaces the inherited HOME.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& extra : env) replaced = replaced || name_of(extra) == name_of(entry);
    if (!replaced) env_text.push_back(std::move(entry));
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order, so the output files are opened before the child changes folder.
  posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error(std::string("cannot start agent: ") + std::strerror(rc));
}

AgentProcess::~AgentProcess() {
  // Only a child not yet reaped by wait_exit is killed and reaped here.
  if (!exit_code_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool AgentProcess::wait_for_port(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    // A zero-timeout wait checks whether the child has already ended, in which case the port will
    // never open.
    if (wait_exit(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A signal death maps to 128 plus the signal, for example SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    // With a zero timeout, waitpid is tried once before giving up.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void AgentProcess::send_signal(int signal) {
  if (!exit_code_) ::kill(pid_, signal);
}

std::string AgentProcess::out() const { return read_file(out_path_); }
std::string AgentProcess::err() const { return read_file(err_path_); }

// Binding port 0 lets the kernel choose a port. The socket is closed before returning, so another
// process may take the port first.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace testsupport
