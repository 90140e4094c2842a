// first_ping: spawns a server and measures the time from spawn to its first answered ping.
//
//   first_ping URL TIMEOUT_MS -- COMMAND [ARGS...]
//
// Takes a monotonic timestamp, forks and execs COMMAND, then polls URL with libcurl (TLS
// verification off, like `curl -sk`) until an attempt answers 200 with the body "ok". Prints
// the elapsed milliseconds on stdout, then stops the server with SIGTERM (SIGKILL after 10 s)
// and waits for it, so the port is free again when this program exits.
//
// Why a program and not a shell loop: a curl process per attempt costs a few milliseconds of
// its own start-up, and `curl --retry-connrefused` waits at least a second between retries.
// Here one easy handle is set up before the clock starts, an attempt against a port that is
// not listening yet fails in well under 0.1 ms, and attempts are 1 ms apart, so the figure is
// late by at most about 1 ms. The poll gap is a sleep, not a spin, so the poller does not take
// a core away from the server it is timing.
//
// Exit status: 0 on success, 1 when the server did not answer in time or exited first,
// 2 on bad usage or setup failure, 3 when it answered (figure printed) but then ignored
// SIGTERM for 10 s and was killed. The server's standard output goes to standard error so
// that stdout carries only the figure.

#include <curl/curl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_signal(int) { g_interrupted = 1; }

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void sleep_ms(double ms) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ms / 1e3);
  ts.tv_nsec = static_cast<long>((ms - static_cast<double>(ts.tv_sec) * 1e3) * 1e6);
  nanosleep(&ts, nullptr);  // an interruption only shortens one gap
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// True once the child has ended (and has been reaped).
bool reap(pid_t child) {
  int status = 0;
  const pid_t r = waitpid(child, &status, WNOHANG);
  return r == child || (r < 0 && errno == ECHILD);
}

// False when the child ignored SIGTERM for 10 s and had to be killed.
bool stop_child(pid_t child) {
  if (reap(child)) return true;
  kill(child, SIGTERM);
  const double deadline = now_ms() + 10'000;
  while (now_ms() < deadline) {
    if (reap(child)) return true;
    sleep_ms(10);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: %s URL TIMEOUT_MS -- COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const double timeout_ms = std::atof(argv[2]);
  if (timeout_ms <= 0) {
    std::fprintf(stderr, "first_ping: bad timeout '%s'\n", argv[2]);
    return 2;
  }
  std::vector<char*> command(argv + 4, argv + argc);
  command.push_back(nullptr);

  struct sigaction action{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "first_ping: libcurl did not initialise\n");
    return 2;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    std::fprintf(stderr, "first_ping: no libcurl handle\n");
    return 2;
  }
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);

  const pid_t parent = getpid();
  const double start = now_ms();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("first_ping: fork");
    return 2;
  }
  if (child == 0) {
    // The server goes down with this program, whatever way it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    execvp(command[0], command.data());
    std::fprintf(stderr, "first_ping: cannot run %s: %s\n", command[0], std::strerror(errno));
    _exit(127);
  }

  int result = 1;
  long attempts = 0;
  for (;;) {
    body.clear();
    ++attempts;
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK && status == 200 && body == "ok") {
      const double elapsed = now_ms() - start;
      std::printf("%.3f\n", elapsed);
      std::fflush(stdout);
      std::fprintf(stderr, "first_ping: answered after %.3f ms, %ld attempt(s)\n", elapsed,
                   attempts);
      result = 0;
      break;
    }
    if (g_interrupted) {
      std::fprintf(stderr, "first_ping: interrupted\n");
      break;
    }
    if (reap(child)) {
      std::fprintf(stderr, "first_ping: the server exited before answering\n");
      break;
    }
    if (now_ms() - start > timeout_ms) {
      std::fprintf(stderr, "first_ping: no answer within %.0f ms (last: %s, HTTP %ld)\n",
                   timeout_ms, curl_easy_strerror(rc), status);
      break;
    }
    sleep_ms(1);
  }

  // Drop the connection first so the server has nothing open when asked to stop.
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  if (!stop_child(child)) {
    std::fprintf(stderr, "first_ping: the server did not stop within 10 s of SIGTERM\n");
    if (result == 0) result = 3;
  }
  return result;
}
