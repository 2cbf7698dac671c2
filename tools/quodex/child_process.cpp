#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace quodex::view {

namespace {

// The server blocks its stop signals; a child gets them back, so that
// stopping the server can stop it.
void DefaultSignals(posix_spawnattr_t* attributes) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  posix_spawnattr_setsigmask(attributes, &none);
  posix_spawnattr_setsigdefault(attributes, &stops);
  posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

ChildProcess SpawnSelf(const std::vector<std::string>& args, bool read_stderr) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || (read_stderr && pipe2(err, O_CLOEXEC) != 0)) {
    throw std::runtime_error("cannot start '" + args[1] + "': no pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (read_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  DefaultSignals(&attributes);
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  ChildProcess child;
  const int failed =
      posix_spawn(&child.pid, "/proc/self/exe", &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : {out[1], err[1]}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  if (failed != 0) {
    for (int fd : {out[0], err[0]}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    throw std::runtime_error("cannot start '" + args[1] + "'");
  }
  child.out_fd = out[0];
  child.err_fd = err[0];
  return child;
}

}  // namespace quodex::view
