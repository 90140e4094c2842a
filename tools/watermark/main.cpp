// watermark: covers every monitor of the X display in DISPLAY with a watermark until it is
// asked to end (SIGTERM, SIGINT or SIGHUP), then removes its windows and exits with status 0.
//
//   watermark [--text T] [--font F] [--fontSize N] [--tint R,G,B,A] [--opacity O]
//             [--rotation DEG] [--spacing PX] [--image PNG]
//
// Exit status: 0 after a request to end, 1 when the display cannot be opened, 2 for a malformed
// command line (with the reason on standard error).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

#include "options.h"
#include "overlay.h"
#include "render.h"

int main(int argc, char** argv) {
  watermark::Options options;
  watermark::Surface image;
  try {
    options = watermark::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (options.image) image = watermark::load_image(*options.image);
  } catch (const watermark::UsageError& e) {
    std::fprintf(stderr, "watermark: %s\n", e.what());
    return 2;
  }

  // The stop signals arrive through a descriptor, so the event loop sees them between events.
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, s);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int signals = signalfd(-1, &stop, SFD_CLOEXEC);
  if (signals < 0) {
    std::perror("watermark: signalfd");
    return 1;
  }

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    const char* name = std::getenv("DISPLAY");
    std::fprintf(stderr, "watermark: cannot open display '%s'\n", name ? name : "");
    return 1;
  }
  {
    watermark::Overlay overlay(display, options, image.get());
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {signals, POLLIN, 0}};
    while (true) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        overlay.handle(event);
      }
      const int ready = poll(fds, 2, 1000);
      if (ready > 0 && (fds[1].revents & POLLIN)) break;
      // Something may have been mapped above the overlay without covering it whole.
      if (ready == 0) overlay.raise();
    }
  }
  XCloseDisplay(display);
  close(signals);
  return 0;
}
