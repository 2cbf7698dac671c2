/*
 * Starts a program with posix_spawnp, brings its piped output back and reaps it. The constructor
 * gathers redirections, signal settings and process group in a SpawnSetup, spawns, then takes over
 * this side's pipe ends. Output must be read before Wait or WaitFor, since both close the pipes
 * first. lock_ ties signalling to reaping: Kill acts only while reaped_ is false, and Reap, which
 * gives up the child's id, runs under the same lock.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace quodex::cli {

namespace {

void CloseAll(std::initializer_list<int> fds) {
  for (const int fd : fds) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

// What posix_spawn does in the child; the pipes' ends still held are
// closed however the start ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int ends[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};  // a pipe per standard stream

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  // After a successful start the ends left here are the child's. A reader of an output pipe sees
  // its end only once no write end is open, this process's copy included.
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    for (const auto& pipe : ends) {
      CloseAll({pipe[0], pipe[1]});
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child reads its stdin's pipe and writes the others.
  int ChildEnd(int stream) const { return ends[stream][stream == 0 ? 0 : 1]; }
  // Hands ownership to the caller: the slot becomes -1, which CloseAll skips. A stream without a
  // pipe gives -1.
  int TakeParentEnd(int stream) {
    int& end = ends[stream][stream == 0 ? 1 : 0];
    const int taken = end;
    end = -1;
    return taken;
  }

  void Direct(int stream, Stream where, const ChildOptions& options) {
    switch (where) {
      case Stream::kInherit:
        break;
      case Stream::kNull:
        posix_spawn_file_actions_addopen(&actions, stream, "/dev/null",
                                         stream == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stream::kPipe:
        // Close-on-exec, so that no other child started meanwhile holds it
        // and keeps its reader from ever seeing the end.
        if (pipe2(ends[stream], O_CLOEXEC) != 0) {
          throw ChildStartError(true, errno);
        }
        posix_spawn_file_actions_adddup2(&actions, ChildEnd(stream), stream);
        break;
      case Stream::kFile:
        if (stream == 2 && options.out == Stream::kFile) {
          // Spawn actions run in the order they were added, so descriptor 1 is already the file
          // here. A second open would give stderr an offset of its own, and the streams would
          // overwrite each other.
          posix_spawn_file_actions_adddup2(&actions, 1, 2);
        } else {
          posix_spawn_file_actions_addopen(&actions, stream, options.file.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        break;
    }
  }

  void AddFlags(short more) {
    // Setting replaces the whole set, so the flags already there are read first and kept.
    short flags = 0;
    posix_spawnattr_getflags(&attributes, &flags);
    posix_spawnattr_setflags(&attributes, static_cast<short>(flags | more));
  }

  void OwnProcessGroup() {
    // 0 asks for a group whose id is the child's own pid, so Kill can address it as -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    AddFlags(POSIX_SPAWN_SETPGROUP);
  }

  // The empty mask unblocks every signal, not just these two. The defaults are needed besides, as
  // exec leaves ignored signals ignored.
  void DefaultStopSignals() {
    sigset_t none;
    sigemptyset(&none);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &stops);
    AddFlags(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
};

// This process's environment with the given variables set over it.
std::vector<char*> Environment(const std::vector<std::string>& set) {
  std::vector<char*> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text(*variable);
    const bool replaced = std::any_of(set.begin(), set.end(), [&](const std::string& given) {
      // The compared name includes its '=': for "TZ=UTC" it is the 3 characters "TZ=", which
      // replaces "TZ=CET" but keeps "TZDIR=/x", whose first 3 are "TZD". Each given string must
      // hold a '='.
      const size_t name = given.find('=') + 1;
      return text.substr(0, name) == std::string_view(given).substr(0, name);
    });
    if (!replaced) {
      variables.push_back(*variable);
    }
  }
  for (const std::string& given : set) {
    variables.push_back(const_cast<char*>(given.c_str()));
  }
  variables.push_back(nullptr);
  return variables;
}

}  // namespace

ChildOptions SelfOptions(std::vector<std::string> args) {
  ChildOptions options;
  // The child resolves this link before its exec, while it still runs this program's image.
  options.program = "/proc/self/exe";
  options.argv = std::move(args);
  options.default_stop_signals = true;
  return options;
}

ChildStartError::ChildStartError(bool pipe, int error)
    : std::runtime_error(std::string(pipe ? "cannot make a pipe: " : "cannot be started: ") +
                         std::strerror(error)),
      pipe_(pipe) {}

ChildProcess::ChildProcess(const ChildOptions& options)
    : stop_signal_(options.stop_signal), own_process_group_(options.own_process_group) {
  SpawnSetup setup;
  // stdout is directed before stderr, which may copy it. The closing from descriptor 3 up is added
  // last, as the copies before it still need the pipe ends.
  setup.Direct(0, options.in, options);
  setup.Direct(1, options.out, options);
  setup.Direct(2, options.err, options);
  // Whatever else this process has open, with close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (options.default_stop_signals) {
    setup.DefaultStopSignals();
  }
  if (options.own_process_group) {
    setup.OwnProcessGroup();
  }
  std::vector<char*> argv;
  for (const std::string& arg : options.argv) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> environment = Environment(options.environment);
  const int failed = posix_spawnp(&pid_, options.program.c_str(), &setup.actions, &setup.attributes,
                                  argv.data(), environment.data());
  if (failed != 0) {
    throw ChildStartError(false, failed);
  }
  // Reached only after a successful spawn; a throw above leaves the ends to setup, and this
  // object's destructor does not run.
  in_fd_ = setup.TakeParentEnd(0);
  out_fd_ = setup.TakeParentEnd(1);
  err_fd_ = setup.TakeParentEnd(2);
}

ChildProcess::~ChildProcess() {
  if (stop_signal_ != 0) {
    Kill(stop_signal_);
  }
  Wait();
}

std::string ChildProcess::ReadOutput() {
  std::string text;
  char buffer[65536];
  // Ends at 0, the end of the pipe, or at an error other than EINTR, and gives what came so far.
  for (ssize_t got; (got = read(out_fd_, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

void ChildProcess::ReadLines(
    const std::function<void(const std::string& line, bool from_stderr)>& take) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // Kept per stream, so that a line cut between two reads is joined again: "ab\ncd" hands on "ab"
  // and keeps "cd", and a later "e\n" makes that "cde".
  std::string pending[2];
  int open_fds = (out_fd_ >= 0 ? 1 : 0) + (err_fd_ >= 0 ? 1 : 0);
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        fds[i].fd = -1;  // poll passes over it; Wait closes it
        --open_fds;
        continue;
      }
      pending[i].append(buffer, static_cast<size_t>(got));
      for (size_t end; (end = pending[i].find('\n')) != std::string::npos;) {
        take(pending[i].substr(0, end), i == 1);
        pending[i].erase(0, end + 1);
      }
    }
  }
}

void ChildProcess::Kill(int signal) {
  const std::lock_guard<std::mutex> hold(lock_);
  // Until it is reaped its id, and so its group's, cannot be taken.
  if (!reaped_) {
    kill(own_process_group_ ? -pid_ : pid_, signal);
  }
}

void ChildProcess::ClosePipes() {
  CloseAll({in_fd_, out_fd_, err_fd_});
  in_fd_ = out_fd_ = err_fd_ = -1;
}

// With WNOHANG a running child gives false; with 0 the call blocks until the child ends. Once
// reaped_ is set, waitpid is not called again, as the id may belong to another process.
bool ChildProcess::Reap(int options) {
  if (reaped_) {
    return true;
  }
  int status = 0;
  pid_t got = 0;
  while ((got = waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
  }
  if (got == 0) {
    return false;
  }
  // got < 0: someone else reaped it (SIGCHLD ignored); nothing more to know.
  if (got > 0 && WIFEXITED(status)) {
    status_.code = WEXITSTATUS(status);
  } else if (got > 0 && WIFSIGNALED(status)) {
    status_.signal = WTERMSIG(status);
  }
  reaped_ = true;
  return true;
}

ExitStatus ChildProcess::Wait() {
  ClosePipes();
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (reaped_) {
      return status_;
    }
  }
  // Waits without reaping, outside the lock, so that Kill can still come
  // and the id stays this child's until Reap takes it under the lock.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  const std::lock_guard<std::mutex> hold(lock_);
  Reap(0);
  return status_;
}

std::optional<ExitStatus> ChildProcess::WaitFor(std::chrono::milliseconds limit) {
  ClosePipes();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Tries before it looks at the clock, so a limit of 0 still gives one try, and it may overrun by
  // about one pause: with 120 ms the tries fall near 0, 50, 100 and 150 ms.
  for (;;) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (Reap(WNOHANG)) {
        return status_;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace quodex::cli
