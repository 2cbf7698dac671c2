// Other programs, and this one again, run as child processes: started from
// an argument array (never through a shell) with pipes to their standard
// streams where asked, and always waited for, so that none is left running
// or as a zombie however the parent's work ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quodex::cli {

// Where one of the child's standard streams goes.
enum class Stream {
  kInherit,  // this process's own
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end this process holds (in_fd, out_fd, err_fd)
  kFile,     // stdout and stderr only: ChildOptions::file, made afresh
};

struct ChildOptions {
  // A path, or a name without '/' looked up on PATH.
  std::string program;
  // argv[0] is the name it runs under.
  std::vector<std::string> argv;
  Stream in = Stream::kInherit;
  Stream out = Stream::kInherit;
  Stream err = Stream::kInherit;
  // For Stream::kFile; stdout and stderr both given it share one offset.
  std::string file;
  // SIGINT and SIGTERM unblocked and at their default in the child, for a
  // parent that blocks them and still wants the child to stop on them.
  bool default_stop_signals = false;
  // Variables set in the child's environment, over this process's own
  // ("NAME=value").
  std::vector<std::string> environment;
  // Started as the leader of a process group of its own, which Kill and the
  // stop signal then reach as a whole: a program that starts helpers of its
  // own (a browser) leaves none of them running. The terminal's Ctrl-C then
  // reaches only this process, which stops the group itself.
  bool own_process_group = false;
  // Sent by the destructor to a child not yet waited for; 0 sends none: its
  // pipes are closed and it is waited for until it ends by itself.
  int stop_signal = SIGTERM;
};

// This program again (the running binary, whatever PATH holds), args[0] the
// name it runs under; it gets SIGINT and SIGTERM back, so that stopping the
// viewer, which blocks them, stops it.
ChildOptions SelfOptions(std::vector<std::string> args);

struct ExitStatus {
  int code = 0;    // its exit status, when it exited
  int signal = 0;  // the signal that ended it, else 0

  bool ok() const { return code == 0 && signal == 0; }
  // As shells report it: 128 plus the signal's number when a signal ended it.
  int ShellCode() const { return signal != 0 ? 128 + signal : code; }
};

// "cannot make a pipe: REASON" or "cannot be started: REASON".
class ChildStartError : public std::runtime_error {
 public:
  ChildStartError(bool pipe, int error);
  // Whether making a pipe failed, rather than starting the program.
  bool pipe() const { return pipe_; }

 private:
  bool pipe_;
};

class ChildProcess {
 public:
  // Throws ChildStartError when it cannot start.
  explicit ChildProcess(const ChildOptions& options);
  // Sends the stop signal to a child not waited for yet, then waits.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // This side's ends of the pipes, -1 for a stream that is not piped.
  int in_fd() const { return in_fd_; }
  int out_fd() const { return out_fd_; }
  int err_fd() const { return err_fd_; }

  // All it writes to the stdout pipe, until it closes it.
  std::string ReadOutput();
  // The lines of the stdout and stderr pipes as they come, until both are
  // closed; a last line without its newline is not handed on.
  void ReadLines(const std::function<void(const std::string& line, bool from_stderr)>& take);

  // Safe from another thread while one waits; does nothing once it has
  // been waited for, so it never reaches a process that took its id.
  void Kill(int signal);
  // Both first close this side's pipe ends, so that the child sees the end
  // of its input and cannot block on output nobody reads.
  ExitStatus Wait();
  // None when it is still running after limit.
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds limit);

 private:
  void ClosePipes();
  // With lock_ held: true once it has been waited for.
  bool Reap(int options);

  int stop_signal_;
  bool own_process_group_;
  pid_t pid_ = 0;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::mutex lock_;
  bool reaped_ = false;
  ExitStatus status_;
};

}  // namespace quodex::cli
