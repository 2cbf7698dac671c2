// This program run again as a child with other arguments (an export, a
// check), without a shell, its output read through pipes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quodex::view {

struct ChildProcess {
  pid_t pid = 0;
  int out_fd = -1;  // its stdout
  int err_fd = -1;  // its stderr, or -1 when it goes to /dev/null
};

// args[0] is the name it runs under; throws std::runtime_error when it
// cannot start.
ChildProcess SpawnSelf(const std::vector<std::string>& args, bool read_stderr);

}  // namespace quodex::view
