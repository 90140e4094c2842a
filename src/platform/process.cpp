#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// A pipe whose ends are close-on-exec, so children started by other threads meanwhile never
// hold them, and above 2: if the service runs with a standard stream closed, a pipe end could
// land on 0..2 and be clobbered by, or survive, the child's stream redirections.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "cannot create a pipe");
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  for (Fd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw_errno(errno, "cannot create a pipe");
    end->reset(moved);
  }
  return pipe;
}

class FileActions {
 public:
  FileActions() {
    if (int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0)
      throw_errno(rc, "posix_spawn_file_actions_init");
  }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  posix_spawn_file_actions_t* get() { return &actions_; }
  // The add functions only fail for lack of memory or a bad descriptor number.
  void check(int rc) {
    if (rc != 0) throw_errno(rc, "cannot prepare the child's file actions");
  }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (int rc = ::posix_spawnattr_init(&attr_); rc != 0) throw_errno(rc, "posix_spawnattr_init");
    // Blocked signals and ignored dispositions survive exec; the service has both, and a child
    // that cannot be stopped with SIGTERM or dies quietly on a closed pipe is a bug there.
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    int rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0)
      rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) {
      ::posix_spawnattr_destroy(&attr_);
      throw_errno(rc, "cannot prepare the child's signal state");
    }
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

std::string_view env_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// The inherited environment with env_extra laid over it, or nothing when there is nothing to
// add (the child then gets `environ` itself).
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  for (const auto& entry : extra) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0)
      throw std::invalid_argument("environment entry is not NAME=value: '" + entry + "'");
  }
  std::vector<std::string> merged;
  if (extra.empty()) return merged;
  for (char** var = environ; var != nullptr && *var != nullptr; ++var) {
    std::string_view name = env_name(*var);
    bool replaced = false;
    for (const auto& entry : extra) replaced = replaced || env_name(entry) == name;
    if (!replaced) merged.emplace_back(*var);
  }
  // A name given twice in env_extra: the last one counts, as with repeated setenv.
  for (std::size_t i = 0; i < extra.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < extra.size(); ++j)
      later = later || env_name(extra[j]) == env_name(extra[i]);
    if (!later) merged.push_back(extra[i]);
  }
  return merged;
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  // posix_spawn takes char* const[] for historical reasons; it does not write through them.
  for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

struct Child {
  pid_t pid = -1;
  Fd out;  // read ends of the captured streams, when captured
  Fd err;
};

Child spawn(const std::vector<std::string>& argv, const ProcessOptions& options, bool capture) {
  if (argv.empty()) throw std::invalid_argument("cannot start a program: argv is empty");
  std::vector<std::string> env = merged_environment(options.env_extra);
  std::vector<char*> env_pointers = c_strings(env);
  std::vector<char*> argv_pointers = c_strings(argv);

  FileActions actions;
  SpawnAttributes attributes;
  if (options.working_dir)
    actions.check(
        ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir->c_str()));
  if (options.stdin_null)
    actions.check(::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0));

  Child child;
  Pipe out_pipe;
  Pipe err_pipe;
  auto route = [&](int target, bool discard, bool captured, Pipe& pipe, Fd& read_end) {
    if (discard) {
      actions.check(
          ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0));
    } else if (capture && captured) {
      pipe = make_pipe();
      if (options.pipe_owner &&
          ::fchown(pipe.write.get(), *options.pipe_owner, static_cast<gid_t>(-1)) != 0)
        throw_errno(errno, "cannot hand a pipe to the user");
      actions.check(::posix_spawn_file_actions_adddup2(actions.get(), pipe.write.get(), target));
      read_end = std::move(pipe.read);
    }
  };
  route(1, options.discard_stdout, options.capture_stdout, out_pipe, child.out);
  route(2, options.discard_stderr, options.capture_stderr, err_pipe, child.err);
  // Everything is opened close-on-exec, but a descriptor some library opened without the flag
  // must not reach the child either.
  actions.check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3));

  char* const* envp = env.empty() ? environ : env_pointers.data();
  int rc = ::posix_spawnp(&child.pid, argv[0].c_str(), actions.get(), attributes.get(),
                          argv_pointers.data(), envp);
  if (rc != 0) throw_errno(rc, "cannot start '" + argv[0] + "'");
  // The write ends close here, so the parent sees end-of-file once the child is done.
  return child;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Reads both streams at once until both are closed; reading one to its end first would hang as
// soon as the child fills the other pipe.
void read_streams(Fd& out, std::string& out_text, Fd& err, std::string& err_text) {
  std::array<char, 32 * 1024> buffer;
  while (out.open() || err.open()) {
    std::array<pollfd, 2> fds{};
    std::array<std::pair<Fd*, std::string*>, 2> sources{};
    nfds_t count = 0;
    for (auto source : {std::pair{&out, &out_text}, std::pair{&err, &err_text}}) {
      if (!source.first->open()) continue;
      fds[count] = pollfd{source.first->get(), POLLIN, 0};
      sources[count++] = source;
    }
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot read a child's output");
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sources[i].second->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0) {
        sources[i].first->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        throw_errno(errno, "cannot read a child's output");
      }
    }
  }
}

}  // namespace

ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Child child = spawn(argv, options, true);
  ProcessResult result;
  try {
    read_streams(child.out, result.out, child.err, result.err);
  } catch (...) {
    // Never leave a child behind unreaped, nor one nobody will read from.
    ::kill(child.pid, SIGKILL);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw;
  }
  result.exit_code = wait_for_exit(child.pid);
  return result;
}

pid_t start(const std::vector<std::string>& argv, const ProcessOptions& options) {
  return spawn(argv, options, false).pid;
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return exit_code_of(status);
    if (errno != EINTR) throw_errno(errno, "cannot wait for process " + std::to_string(pid));
  }
}

bool process_exists(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

void terminate(pid_t pid) {
  if (pid <= 0) throw std::invalid_argument("refusing to signal pid " + std::to_string(pid));
  if (::kill(pid, SIGTERM) != 0 && errno != ESRCH)
    throw_errno(errno, "cannot stop process " + std::to_string(pid));
}

}  // namespace platform
