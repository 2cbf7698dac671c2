// The tool's one POSIX call: whether a progress bar has a terminal to go to.
#include <unistd.h>

#include "progress.h"

namespace quodex::cli {

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

}  // namespace quodex::cli
