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
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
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
