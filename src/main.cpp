#include <csignal>
#include <string>
#include <vector>

#include "server/startup.h"

int main(int argc, char** argv) {
  // A peer that goes away mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  return server::run(std::vector<std::string>(argv + 1, argv + argc));
}
