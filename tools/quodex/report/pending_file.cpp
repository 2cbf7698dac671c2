/*
 * Creates an empty, uniquely named file in the destination's own folder, lets Write or an outside
 * program fill it through its path, and renames it over the destination on Commit. Until Commit
 * has succeeded the destructor deletes the temporary, so an exception on the way leaves the
 * destination untouched.
 */
#include "report/pending_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace quodex::cli::report {

namespace {

namespace fs = std::filesystem;

std::runtime_error Failure(const std::string& path, const char* what) {
  return std::runtime_error(path + ": " + what + " (" + std::strerror(errno) + ")");
}

// mkstemp makes the file private; an output gets the usual rights.
void GiveUsualMode(int descriptor) {
  // The mask can be read only by setting it, so it is put back at once; a mask of 022 gives mode
  // 0644.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(descriptor, 0666 & ~mask);
}

}  // namespace

PendingFile::PendingFile(const std::string& final_path) : final_(final_path) {
  const fs::path target(final_path);
  const std::string extension = target.extension().string();
  // For card.pdf this is .card.pdf.XXXXXX.pdf; mkstemps fills in the X's and is told to skip the 4
  // characters after them.
  const std::string name = "." + target.filename().string() + ".XXXXXX" + extension;
  std::string pattern = (target.parent_path() / name).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int descriptor = mkstemps(buffer.data(), static_cast<int>(extension.size()));
  if (descriptor < 0) {
    throw Failure(final_path, "cannot create a file beside it");
  }
  GiveUsualMode(descriptor);
  close(descriptor);
  temporary_ = buffer.data();
}

PendingFile::~PendingFile() {
  if (!committed_) {
    std::remove(temporary_.c_str());
  }
}

void PendingFile::Write(const std::string& text) {
  std::ofstream out(temporary_, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Tested after close, because buffered text may reach the disk only then.
  if (!out) {
    throw Failure(final_, "write failed");
  }
}

void PendingFile::Commit() {
  if (std::rename(temporary_.c_str(), final_.c_str()) != 0) {
    throw Failure(final_, "cannot put the finished file in place");
  }
  committed_ = true;
}

}  // namespace quodex::cli::report
