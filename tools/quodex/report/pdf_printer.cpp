#include "report/pdf_printer.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "child_process.h"
#include "output/output_file.h"
#include "output/signals.h"

namespace quodex::cli::report {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBrowserNames[] = {"chromium", "chromium-browser", "google-chrome",
                                         "google-chrome-stable"};
constexpr auto kTimeout = std::chrono::seconds(120);

// A file URL with every byte outside the unreserved set percent-encoded.
std::string FileUrl(const std::string& path) {
  const std::string absolute = fs::absolute(path).string();
  std::string url = "file://";
  const char* hex = "0123456789ABCDEF";
  for (unsigned char c : absolute) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

// A profile of its own, so that a running browser of the user is not reused.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "quodex-chromium-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary folder for Chromium's profile");
    }
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The processes still running (an ended one not yet reaped counts as gone)
// of the group, or that name the profile folder on their command line: a
// helper that left the group must not outlive the profile either.
std::vector<pid_t> Survivors(pid_t group, const std::string& marker) {
  std::vector<pid_t> found;
  // Runs in a destructor, so no step of the walk may throw: processes end
  // while /proc is read.
  std::error_code unreadable;
  for (fs::directory_iterator it("/proc", unreadable), end; !unreadable && it != end;
       it.increment(unreadable)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) {
      continue;
    }
    std::istringstream fields(line.substr(name_end + 1));
    char state = 0;
    long parent = 0;
    long process_group = 0;
    fields >> state >> parent >> process_group;
    if (!fields || state == 'Z' || state == 'X') {
      continue;
    }
    std::ifstream command(entry.path() / "cmdline", std::ios::binary);
    const std::string words{std::istreambuf_iterator<char>(command),
                            std::istreambuf_iterator<char>()};
    if (process_group == group || words.find(marker) != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// The browser in its own process group, killed with its helpers on the way
// out (a no-op once it has ended by itself); the helpers, killed at the same
// moment, may still be ending when it has been waited for, so the profile is
// removed only once none of them runs.
class Browser {
 public:
  Browser(const ChildOptions& options, std::string marker)
      : process_(options), marker_(std::move(marker)) {}
  ~Browser() {
    const pid_t group = process_.pid();
    process_.Kill(SIGKILL);
    process_.Wait();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (std::vector<pid_t> left = Survivors(group, marker_);
         !left.empty() && std::chrono::steady_clock::now() < limit;
         left = Survivors(group, marker_)) {
      for (const pid_t pid : left) {
        if (pid != getpid()) {
          kill(pid, SIGKILL);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  std::string marker_;  // the profile folder
};

std::vector<std::string> Arguments(const std::string& browser, const ScratchFolder& scratch,
                                   const std::string& html_path, const std::string& pdf_path) {
  std::vector<std::string> args = {browser,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--user-data-dir=" + (scratch.path() / "profile").string(),
                                   "--no-pdf-header-footer",
                                   "--print-to-pdf-no-header",
                                   "--print-to-pdf=" + fs::absolute(pdf_path).string()};
  if (geteuid() == 0) {
    args.push_back("--no-sandbox");  // Chromium refuses to run as root with its sandbox
  }
  args.push_back(FileUrl(html_path));
  return args;
}

std::string LastLines(const fs::path& log) {
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 600 ? "..." + text.substr(text.size() - 600) : text;
}

// A browser that cannot write all of it may still exit 0: a PDF cut short
// lacks the end-of-file mark of its last bytes.
bool IsWholePdf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.starts_with("%PDF-") &&
         text.find("%%EOF", text.size() > 32 ? text.size() - 32 : 0) != std::string::npos;
}

bool DiskFull(const std::string& path) {
  struct statvfs disk {};
  return statvfs(fs::absolute(path).parent_path().c_str(), &disk) == 0 &&
         disk.f_bavail * disk.f_frsize < 64 * 1024;
}

}  // namespace

std::optional<std::string> FindChromium() {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  for (const char* name : kBrowserNames) {
    size_t start = 0;
    while (start <= folders.size()) {
      const size_t end = std::min(folders.find(':', start), folders.size());
      const fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
      if (end > start && access(candidate.c_str(), X_OK) == 0) {
        return candidate.string();
      }
      start = end + 1;
    }
  }
  return std::nullopt;
}

std::string NoChromiumAdvice(const std::string& html_output) {
  return "--pdf needs Chromium or Google Chrome on PATH (on Debian: apt install chromium); "
         "without it, write the HTML alone and print " +
         html_output + " to PDF from any browser";
}

void PrintToPdf(const std::string& browser, const std::string& html_path,
                const std::string& pdf_path, const std::string& shown_pdf) {
  const ScratchFolder scratch;
  const fs::path log = scratch.path() / "browser.log";
  ChildOptions options;
  options.program = browser;
  options.argv = Arguments(browser, scratch, html_path, pdf_path);
  options.in = Stream::kNull;
  options.out = options.err = Stream::kFile;
  options.file = log.string();
  options.stop_signal = SIGKILL;
  options.own_process_group = true;
  // Its own temporary files too go where they are removed with the profile.
  const fs::path temporary = scratch.path() / "tmp";
  fs::create_directory(temporary);
  options.environment = {"TMPDIR=" + temporary.string()};
  std::unique_ptr<Browser> chromium;
  try {
    chromium = std::make_unique<Browser>(options, scratch.path().string());
  } catch (const ChildStartError&) {
    throw std::runtime_error("cannot start " + browser);
  }
  // In short waits, so that a signal stops the printing at once.
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  std::optional<ExitStatus> status;
  while (!status && std::chrono::steady_clock::now() < deadline) {
    StopIfInterrupted();
    status = chromium->process().WaitFor(std::chrono::milliseconds(100));
  }
  StopIfInterrupted();
  if (!status) {
    throw std::runtime_error(browser + " did not finish the PDF within two minutes");
  }
  if (!IsWholePdf(pdf_path) && DiskFull(pdf_path)) {
    throw std::runtime_error(shown_pdf + ": cannot be written: " + WriteFailureReason(ENOSPC));
  }
  if (!status->ok() || !IsWholePdf(pdf_path)) {
    throw std::runtime_error(browser + " did not print the PDF (exit " +
                             std::to_string(status->ShellCode()) + "): " + LastLines(log));
  }
}

}  // namespace quodex::cli::report
