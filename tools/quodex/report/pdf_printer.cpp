#include "report/pdf_printer.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "child_process.h"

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
  ChildOptions options;
  options.program = browser;
  options.argv = Arguments(browser, scratch, html_path, pdf_path);
  options.in = Stream::kNull;
  options.out = options.err = Stream::kFile;
  options.file = log.string();
  // Given up on, it is killed on the way out, before its profile is removed.
  options.stop_signal = SIGKILL;
  std::unique_ptr<ChildProcess> chromium;
  try {
    chromium = std::make_unique<ChildProcess>(options);
  } catch (const ChildStartError&) {
    throw std::runtime_error("cannot start " + browser);
  }
  const std::optional<ExitStatus> status = chromium->WaitFor(kTimeout);
  if (!status) {
    throw std::runtime_error(browser + " did not finish the PDF within two minutes");
  }
  if (!status->ok() || !StartsAsPdf(pdf_path)) {
    throw std::runtime_error(browser + " did not print the PDF (exit " +
                             std::to_string(status->ShellCode()) + "): " + LastLines(log));
  }
}

}  // namespace quodex::cli::report
