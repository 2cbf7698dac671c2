// Children started, read, stopped and waited for: none may be left running
// or unreaped, and how one ended must come back as it happened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"

namespace quodex::cli {
namespace {

// Real children are run, mostly small shell scripts and a long sleep, and the tests check how each
// one ends, what it writes and what it inherits. The options fix the program, streams and stop
// signal before the constructor starts the child; Wait or WaitFor then collects its status, and
// the destructor does so for a child nobody waited for. Asking the kernel about the pid afterwards
// proves that nothing is left over.
ChildOptions Shell(const std::string& script) {
  ChildOptions options;
  options.program = "sh";  // looked up on PATH
  options.argv = {"sh", "-c", script};
  return options;
}

// Sleeps far longer than any test here waits, so an early end can only come from a signal.
ChildOptions Sleeper() {
  ChildOptions options;
  options.program = "/bin/sleep";
  options.argv = {"sleep", "60"};
  return options;
}

// Reaped: no longer a child of this process, neither running nor a zombie.
bool Reaped(pid_t pid) {
  // With WNOHANG, waitpid gives 0 for a child still running and the pid for a zombie, which it
  // also collects; only a pid that is no longer our child gives -1 with ECHILD.
  return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ChildProcess, TellsAnExitFromADeathBySignal) {
  struct Case {
    const char* script;
    int code;
    int signal;
    int shell_code;
  };
  // The shell expands $$ to its own pid, so the third script kills itself. SIGTERM is 15, which
  // makes its shell code 128 + 15 = 143, while code stays 0.
  for (const Case& c : {Case{"exit 0", 0, 0, 0}, Case{"exit 3", 3, 0, 3},
                        Case{"kill -TERM $$", 0, SIGTERM, 128 + SIGTERM}}) {
    ChildProcess child(Shell(c.script));
    const ExitStatus status = child.Wait();
    EXPECT_EQ(status.code, c.code) << c.script;
    EXPECT_EQ(status.signal, c.signal) << c.script;
    EXPECT_EQ(status.ShellCode(), c.shell_code) << c.script;
    EXPECT_EQ(status.ok(), c.shell_code == 0) << c.script;
    EXPECT_TRUE(Reaped(child.pid()));
    // The kernel has already given up the status, so this one must come from what the first Wait
    // kept.
    EXPECT_EQ(child.Wait().ShellCode(), c.shell_code) << "a second Wait";
  }
}

TEST(ChildProcess, ReadsTheLinesOfStdoutAndStderr) {
  ChildOptions options = Shell("echo one; echo warning >&2; echo two; printf unfinished");
  options.out = options.err = Stream::kPipe;
  ChildProcess child(options);
  std::vector<std::pair<std::string, bool>> lines;
  child.ReadLines(
      [&](const std::string& line, bool from_stderr) { lines.emplace_back(line, from_stderr); });
  EXPECT_TRUE(child.Wait().ok());
  // The two pipes have no fixed order between them, so lines are compared per stream.
  std::vector<std::string> out;
  std::vector<std::string> err;
  for (const auto& [line, from_stderr] : lines) {
    (from_stderr ? err : out).push_back(line);
  }
  // The text "unfinished" has no newline after it and is not handed over as a line.
  EXPECT_EQ(out, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(err, (std::vector<std::string>{"warning"}));
}

TEST(ChildProcess, GivesStdinNothingAndWritesStdoutAndStderrIntoOneFile) {
  const std::string log = ::testing::TempDir() + "child_process_test.log";
  ChildOptions options = Shell("cat; echo out; echo err >&2; echo out again");
  options.in = Stream::kNull;
  options.out = options.err = Stream::kFile;
  options.file = log;
  ChildProcess child(options);
  ASSERT_TRUE(child.Wait().ok());
  std::ifstream in(log);
  // Both streams must share one file position: with separate ones, "err" would overwrite "out".
  // The cat adds nothing and ends at once, because its input is empty.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "out\nerr\nout again\n");

  ChildOptions reader = Shell("cat");
  reader.in = Stream::kNull;
  reader.out = Stream::kPipe;
  ChildProcess empty(reader);
  EXPECT_EQ(empty.ReadOutput(), "");
  EXPECT_TRUE(empty.Wait().ok());
}

TEST(ChildProcess, LeavesNoChildBehindWhenDestroyed) {
  pid_t pid = 0;
  {
    const ChildProcess child(Sleeper());  // stopped with SIGTERM
    pid = child.pid();
  }
  EXPECT_TRUE(Reaped(pid));
  // Without a stop signal, closing its stdin lets it end by itself.
  ChildOptions reader = Shell("cat >/dev/null");
  reader.in = Stream::kPipe;
  reader.stop_signal = 0;
  {
    // This cat ends only at end of input, so the destructor has to close the pipe before it waits,
    // or it would hang here.
    const ChildProcess child(reader);
    pid = child.pid();
  }
  EXPECT_TRUE(Reaped(pid));
}

TEST(ChildProcess, StopsAChildThatAnotherThreadWaitsFor) {
  // The viewer blocks SIGTERM; its children get it back.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t before;
  // A child inherits the signal mask, even through exec, so SIGTERM must be blocked here while the
  // child starts. The old mask is put back right after.
  pthread_sigmask(SIG_BLOCK, &term, &before);
  ChildOptions options = Sleeper();
  options.default_stop_signals = true;
  ChildProcess child(options);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ExitStatus status;
  std::thread waiter([&] { status = child.Wait(); });
  // The signal may arrive before or after the waiter has entered Wait; both must end with SIGTERM
  // as the status. It is read only after the join, so the threads never touch it together.
  child.Kill(SIGTERM);
  waiter.join();
  EXPECT_EQ(status.signal, SIGTERM);
  child.Kill(SIGKILL);  // once reaped, a no-op
}

TEST(ChildProcess, WaitForGivesUpAtTheDeadline) {
  ChildProcess child(Sleeper());
  // Running out of time returns no status and leaves the child running, still to be killed and
  // collected below.
  EXPECT_FALSE(child.WaitFor(std::chrono::milliseconds(100)).has_value());
  child.Kill(SIGKILL);
  const std::optional<ExitStatus> status = child.WaitFor(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ChildProcess, HoldsNoOtherFileOfThisProcess) {
  // Such a descriptor survives exec, so the child lacks it only if starting a child closes it.
  const int plain = open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(plain, 0);
  ChildOptions reader = Shell("cat >/dev/null");
  reader.in = Stream::kPipe;
  ChildProcess first(reader);
  // A later child holding the first one's stdin pipe would keep that input
  // from ever ending.
  const std::string script = "[ ! -e /proc/self/fd/" + std::to_string(plain) +
                             " ] && [ ! -e /proc/self/fd/" + std::to_string(first.in_fd()) + " ]";
  // Exits with 0 only if neither descriptor number is open in the second child.
  ChildProcess second(Shell(script));
  EXPECT_TRUE(second.Wait().ok());
  // Nothing here closes the first child's stdin, so WaitFor has to. The limit turns an input held
  // open elsewhere into a failure instead of a hang.
  const std::optional<ExitStatus> status = first.WaitFor(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "the first child's input never ended";
  EXPECT_TRUE(status->ok());
  close(plain);
}

TEST(ChildProcess, SaysWhyItCannotStart) {
  ChildOptions options;
  options.program = "/no/such/program";
  options.argv = {"program"};
  options.out = Stream::kPipe;
  // A failed exec must surface as an exception from the constructor, not later as an exit status.
  try {
    const ChildProcess child(options);
    FAIL() << "started";
  } catch (const ChildStartError& error) {
    EXPECT_FALSE(error.pipe());
    EXPECT_EQ(std::string(error.what()), "cannot be started: No such file or directory");
  }
}

}  // namespace
}  // namespace quodex::cli
