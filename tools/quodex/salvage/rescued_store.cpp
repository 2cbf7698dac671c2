#include "salvage/rescued_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>

#include "output/output_file.h"
#include "output/signals.h"
#include "store/store_layout.h"

namespace quodex::cli::salvage {

namespace {

namespace fs = std::filesystem;

fs::path Normal(const std::string& path) {
  fs::path normal = fs::weakly_canonical(fs::absolute(path));
  // "out/" names the folder out, not an empty last element.
  return normal.filename().empty() ? normal.parent_path() : normal;
}

// Also true for the folder itself.
bool IsInside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

fs::path TemporaryBeside(const fs::path& target) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = target.parent_path() / ("." + target.filename().string() +
                                                       ".salvage-" + std::to_string(random()));
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      return candidate;
    }
    if (error) {
      throw std::runtime_error(candidate.string() + ": cannot be made: " + error.message());
    }
  }
  throw std::runtime_error(target.string() + ": no free temporary name beside it");
}

bool NoSpace(int error) {
  return error == ENOSPC || error == EDQUOT;
}

// Named by the rescued folder, not by the hidden one the store is built in.
struct Destination {
  fs::path folder;
  std::string shown;  // RESCUED as the user gave it
};

// A full disk names the rescued store, so that it is not taken for a fault
// of the card.
std::runtime_error CopyFailure(const fs::path& from, const Destination& to, int error) {
  if (NoSpace(error)) {
    return std::runtime_error(to.shown + ": cannot be written: " + WriteFailureReason(error) +
                              " (copying " + from.filename().string() + ")");
  }
  return std::runtime_error(from.string() + ": cannot be copied to " + to.shown + ": " +
                            std::strerror(error));
}

// On the disk before the store is renamed into place; a full disk may show
// only here, when the data is flushed.
int SyncAndClose(int fd, int error) {
  if (error == 0 && fsync(fd) != 0) {
    error = errno;
  }
  if (close(fd) != 0 && error == 0) {
    error = errno;
  }
  return error;
}

// Read through the guarded open, so that what stands in a data file's place
// now (a FIFO would block a plain copy for ever) is refused; the copy keeps
// the file's permissions, as a file copy does.
void CopyDataFile(const fs::path& from, const Destination& to) {
  const fs::path path = to.folder / from.filename();
  std::string problem;
  const auto in = StoreFile::Open(from.string(), &problem);
  struct stat info {};
  if (in == nullptr || fstat(in->fd(), &info) != 0) {
    throw std::runtime_error(from.string() + ": cannot be copied to " + to.shown + ": " +
                             (in == nullptr ? problem : std::strerror(errno)));
  }
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
  if (out < 0) {
    throw CopyFailure(from, to, errno);
  }
  std::vector<uint8_t> block(size_t{1} << 20);
  int error = 0;
  for (uint64_t at = 0; at < in->size() && error == 0;) {
    if (InterruptRequested()) {
      close(out);
      throw Interrupted();
    }
    const size_t got = in->ReadInto(at, block);
    if (got == 0) {
      break;
    }
    error = WriteAll(out, {block.data(), got});
    at += got;
  }
  error = SyncAndClose(out, error);
  if (error != 0) {
    throw CopyFailure(from, to, error);
  }
}

void PlaceDataFile(const fs::path& from, const Destination& to, bool link) {
  const fs::path path = to.folder / from.filename();
  if (!link) {
    CopyDataFile(from, to);
    if (fs::file_size(from) != fs::file_size(path)) {
      throw std::runtime_error(to.shown + "/" + from.filename().string() +
                               ": copy is not the size of " + from.string());
    }
    return;
  }
  std::error_code error;
  fs::create_hard_link(from, path, error);
  if (error && NoSpace(error.value())) {
    throw std::runtime_error(to.shown +
                             ": cannot be written: " + WriteFailureReason(error.value()) +
                             " (linking " + from.filename().string() + ")");
  }
  if (error) {
    throw std::runtime_error(from.string() + ": cannot be hard-linked to " + to.shown + ": " +
                             error.message() +
                             " (hard links need the card and RESCUED on one file system)");
  }
}

// After the copy's last byte, so that the file's last MiB is the new trailer.
void AppendTrailer(const fs::path& from, const Destination& to, const std::vector<uint8_t>& bytes) {
  const fs::path path = to.folder / from.filename();
  const int out = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int error = out < 0 ? errno : SyncAndClose(out, WriteAll(out, bytes));
  if (error != 0) {
    throw std::runtime_error(to.shown + ": cannot be written: " + WriteFailureReason(error) +
                             " (the rebuilt trailer of " + from.filename().string() + ")");
  }
}

void WriteIndex(const Destination& to, const std::vector<IndexEntry>& entries) {
  const std::vector<uint8_t> bytes = EncodeIndex(entries);
  const fs::path path = to.folder / "index";
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  const int error = out < 0 ? errno : SyncAndClose(out, WriteAll(out, bytes));
  if (error != 0) {
    throw std::runtime_error(to.shown +
                             ": its index cannot be written: " + WriteFailureReason(error));
  }
}

// An empty folder may already stand under the final name.
void MoveIntoPlace(const fs::path& temporary, const fs::path& target) {
  std::error_code error;
  fs::rename(temporary, target, error);
  if (error && fs::is_directory(target) && fs::is_empty(target)) {
    fs::remove(target, error);
    fs::rename(temporary, target, error);
  }
  if (error) {
    throw std::runtime_error(target.string() + ": cannot be put in place: " + error.message());
  }
}

void Build(const fs::path& card, const Destination& to, const std::vector<IndexEntry>& entries,
           const WriteOptions& options, Progress& progress) {
  std::set<std::string> placed;
  double done = 0;
  for (const IndexEntry& entry : entries) {
    if (!placed.insert(entry.file).second) {
      continue;  // a file named for two channels is placed once
    }
    StopIfInterrupted();
    const auto trailer = options.trailers.find(entry.file);
    const bool rebuilt = trailer != options.trailers.end();
    PlaceDataFile(card / entry.file, to, options.link && !rebuilt);
    if (rebuilt) {
      AppendTrailer(card / entry.file, to, trailer->second);
    }
    done += static_cast<double>(fs::file_size(card / entry.file));
    progress.Update(done);
  }
  WriteIndex(to, entries);
}

}  // namespace

void CheckRescuedPath(const std::string& rescued, const std::string& card) {
  const fs::path target = Normal(rescued);
  if (IsInside(target, Normal(card))) {
    throw std::runtime_error(rescued + ": refused: it lies inside the card " + card +
                             ", which is never written");
  }
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(rescued, error))) {
    throw std::runtime_error(rescued + ": refused: it is a symbolic link");
  }
  const auto status = fs::symlink_status(target, error);
  if (fs::exists(status) && !(fs::is_directory(status) && fs::is_empty(target, error))) {
    throw std::runtime_error(rescued + ": already exists and is not an empty folder");
  }
  if (!fs::is_directory(target.parent_path())) {
    throw std::runtime_error(rescued + ": its folder " + target.parent_path().string() +
                             " does not exist");
  }
}

void WriteRescuedStore(const std::string& card, const std::string& rescued,
                       const std::vector<IndexEntry>& entries, const WriteOptions& options,
                       Progress& progress) {
  const fs::path target = Normal(rescued);
  const fs::path temporary = TemporaryBeside(target);
  try {
    Build(fs::path(card), {temporary, rescued}, entries, options, progress);
    // A signal that came while the index was written still leaves nothing.
    StopIfInterrupted();
    MoveIntoPlace(temporary, target);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
    throw;
  }
  progress.Finish();
}

}  // namespace quodex::cli::salvage
