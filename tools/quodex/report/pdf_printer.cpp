#include "report/pdf_printer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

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

[[noreturn]] void RunInChild(const std::vector<std::string>& args, const fs::path& log) {
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int none = open("/dev/null", O_RDONLY);
  if (out >= 0 && none >= 0) {
    dup2(none, 0);
    dup2(out, 1);
    dup2(out, 2);
  }
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// The exit status, or none when the browser had to be stopped.
std::optional<int> WaitFor(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string LastLines(const fs::path& log) {
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 600 ? "..." + text.substr(text.size() - 600) : text;
}

bool StartsAsPdf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[5] = {};
  in.read(magic, 5);
  return in && std::string(magic, 5) == "%PDF-";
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
                const std::string& pdf_path) {
  const ScratchFolder scratch;
  const fs::path log = scratch.path() / "browser.log";
  const auto args = Arguments(browser, scratch, html_path, pdf_path);
  const pid_t child = fork();
  if (child < 0) {
    throw std::runtime_error("cannot start " + browser);
  }
  if (child == 0) {
    RunInChild(args, log);
  }
  const std::optional<int> status = WaitFor(child);
  if (!status) {
    throw std::runtime_error(browser + " did not finish the PDF within two minutes");
  }
  if (*status != 0 || !StartsAsPdf(pdf_path)) {
    throw std::runtime_error(browser + " did not print the PDF (exit " + std::to_string(*status) +
                             "): " + LastLines(log));
  }
}

}  // namespace quodex::cli::report
