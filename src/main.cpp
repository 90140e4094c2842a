#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/startup.h"

int main(int argc, char** argv) {
  // A peer that goes away mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  const int code = server::run(std::vector<std::string>(argv + 1, argv + argc));
  // Session workers and screenshot threads are detached and may still be inside libcurl or
  // OpenSSL when the service stops. Running the exit handlers would tear those libraries down
  // under them (a crash at exit), so the process ends here once its output is out.
  std::fflush(nullptr);
  std::_Exit(code);
}
