#include "export/signals.h"

#include <csignal>

namespace quodex::cli {

namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void OnInterrupt(int signal) {
  interrupted = signal;
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // A closed terminal or a reader that went away (quodex export … | head)
  // would otherwise kill the tool with its temporary files left behind.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    sigaction(signal, &action, nullptr);
  }
  std::signal(SIGXFSZ, SIG_IGN);
}

int InterruptExitCode() {
  return 128 + interrupted;
}

bool InterruptRequested() {
  return interrupted != 0;
}

void StopIfInterrupted() {
  if (interrupted != 0) {
    throw Interrupted();
  }
}

}  // namespace quodex::cli
