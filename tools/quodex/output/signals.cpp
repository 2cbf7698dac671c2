#include "output/signals.h"

#include <atomic>
#include <csignal>

namespace quodex::cli::inline output {

namespace {

// Atomic, as the hashing and writing threads read it too; lock-free, so the
// handler may set it.
std::atomic<int> interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first signal is the one the exit code reports; one more while the
// temporary files are being removed changes nothing.
extern "C" void OnInterrupt(int signal) {
  int none = 0;
  interrupted.compare_exchange_strong(none, signal);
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

}  // namespace quodex::cli::inline output
