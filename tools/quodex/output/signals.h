// Ctrl-C, SIGTERM, SIGHUP and SIGPIPE during an export: the work stops at
// the next frame or block, and the outputs' temporary files are removed on
// the way out, so nothing half-written is left under a final name.
#pragma once

#include <stdexcept>

namespace quodex::cli::inline output {

class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted; nothing was written under the final names") {}
};

// Also ignores SIGXFSZ, so that a file-size limit shows as a write error
// naming the file rather than killing the tool.
void InstallInterruptHandlers();
bool InterruptRequested();
// 128 plus the signal's number, as shells report a command a signal ended.
int InterruptExitCode();
// Throws Interrupted once a signal has come.
void StopIfInterrupted();

}  // namespace quodex::cli::inline output
