#include "archive/archive_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "output/file_hashes.h"
#include "output/output_file.h"
#include "output/output_kind.h"
#include "store/store_layout.h"

namespace quodex::cli::inline archive {

namespace {

namespace fs = std::filesystem;

// A rename is only lasting once the folder that holds it is synced.
void SyncFolder(const fs::path& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    const std::string reason = WriteFailureReason(errno);
    if (fd >= 0) {
      close(fd);
    }
    throw std::runtime_error(folder.string() + ": cannot be synced: " + reason);
  }
  close(fd);
}

// Creates the folders one by one, syncing each parent that gained one.
void MakeFolders(const fs::path& folder) {
  if (fs::is_directory(folder)) {
    return;
  }
  MakeFolders(folder.parent_path());
  std::error_code error;
  if (!fs::create_directory(folder, error) && !fs::is_directory(folder)) {
    throw std::runtime_error(folder.string() + ": cannot be created: " + error.message());
  }
  SyncFolder(folder.parent_path());
}

bool HoldsCopy(const fs::path& path, const CardFileRecord& file) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(path, error))) {
    return false;
  }
  if (!fs::is_regular_file(fs::symlink_status(path, error)) ||
      Sha256OfFile(path.string(), ProgressMode::kNone) != file.sha256) {
    throw std::runtime_error(path.string() +
                             ": is in the archive with other contents than the card's " +
                             file.name + "; it is not overwritten");
  }
  return true;
}

void CopyFile(const fs::path& from, const fs::path& to, const CardFileRecord& file,
              ProgressMode mode) {
  if (HoldsCopy(to, file)) {
    return;
  }
  std::string problem;
  const std::unique_ptr<StoreFile> in = StoreFile::Open(from.string(), &problem);
  if (in == nullptr) {
    throw std::runtime_error(from.string() + ": cannot be read: " + problem);
  }
  // Not hashed while written: what counts is the hash read back below.
  OutputFile out(NameOutput(to.string()), false, false);
  std::vector<uint8_t> block(1 << 20);
  for (uint64_t at = 0; at < in->size();) {
    const size_t got = in->ReadInto(at, block);
    if (got == 0) {
      break;
    }
    out.Write(std::span(block.data(), got));
    at += got;
  }
  out.Finish(ProgressMode::kNone);
  // What is on the disk, read back, not what was meant to be written.
  const std::string copied = Sha256OfFile(out.temp_path(), mode, to.string());
  if (copied != file.sha256) {
    throw std::runtime_error(to.string() + ": the copy's SHA-256 (" + copied +
                             ") is not the card's (" + file.sha256 +
                             "); the card changed or the disk is failing");
  }
  try {
    out.Publish();
  } catch (const std::runtime_error&) {
    // An ingest of the same card at the same time put it there first.
    if (!HoldsCopy(to, file)) {
      throw;
    }
  }
}

// Temporary files of a run that was stopped before it renamed them.
void RemoveLeftovers(const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.find(".quodex-") != std::string::npos) {
      fs::remove(entry.path(), error);
    }
  }
}

// Held while a card's folder is filled: an ingest of the same card at the
// same time (here or on another machine sharing the folder) waits, then
// finds the copies made; leftovers are only removed under it.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) {
    const fs::path path = folder / ".ingest.lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (fd_ < 0) {
      throw std::runtime_error(path.string() + ": cannot be locked: " + WriteFailureReason(errno));
    }
  }
  ~FolderLock() { close(fd_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

void CheckVehicleId(const std::string& id) {
  if (id.empty() || id == "." || id == "..") {
    throw std::invalid_argument("--vehicle: '" + id + "' is not a vehicle id");
  }
  if (id.size() > 128) {
    throw std::invalid_argument("--vehicle: a vehicle id is at most 128 bytes long");
  }
  for (const char c : id) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw std::invalid_argument(
          "--vehicle: a vehicle id is a name, not a path: no slashes, backslashes or control "
          "characters");
    }
  }
  if (id.front() == '.') {
    throw std::invalid_argument("--vehicle: a vehicle id does not start with '.'");
  }
}

void CheckArchiveOutside(const std::string& archive, const std::string& root) {
  std::string card = fs::weakly_canonical(root).string();
  while (card.size() > 1 && card.back() == '/') {
    card.pop_back();
  }
  const std::string place = fs::weakly_canonical(archive).string() + "/";
  if (place.starts_with(card == "/" ? card : card + "/")) {
    throw std::invalid_argument("--archive: " + archive +
                                " is in the card; the card is only read, name a folder outside it");
  }
}

std::string CardFolder(const std::string& archive, const std::string& vehicle,
                       const std::string& card) {
  return (fs::absolute(archive) / "vehicles" / vehicle / card).lexically_normal().string();
}

void CopyCardFiles(const std::string& root, const CardRecord& card, const std::string& folder,
                   ProgressMode mode) {
  MakeFolders(folder);
  const FolderLock lock(folder);
  RemoveLeftovers(folder);
  for (const CardFileRecord& file : card.files) {
    CopyFile(fs::path(root) / file.name, fs::path(folder) / file.name, file, mode);
  }
  SyncFolder(folder);
}

}  // namespace quodex::cli::inline archive
