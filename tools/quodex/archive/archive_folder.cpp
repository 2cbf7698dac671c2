#include "archive/archive_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "output/file_hashes.h"
#include "output/output_file.h"
#include "output/output_kind.h"
#include "output/sha256.h"
#include "output/signals.h"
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

constexpr uint64_t kChunkBytes = 8 << 20;
// Files open at once: enough to keep every thread busy across small files,
// few enough for a card of hundreds of files to stay far from the limit.
constexpr size_t kFilesAhead = 4;
constexpr auto kRedraw = std::chrono::milliseconds(100);

int PWriteAll(int fd, std::span<const uint8_t> bytes, uint64_t at) {
  while (!bytes.empty()) {
    const ssize_t put = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return put < 0 ? errno : ENOSPC;
    }
    bytes = bytes.subspan(static_cast<size_t>(put));
    at += static_cast<uint64_t>(put);
  }
  return 0;
}

// Waits until the range's write-back is done; a file system without the
// call has the whole file synced instead.
bool ChunkOnDisk(int fd, uint64_t at, uint64_t length) {
  if (sync_file_range(
          fd, static_cast<off_t>(at), static_cast<off_t>(length),
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0) {
    return true;
  }
  return (errno == EINVAL || errno == ENOSYS) && fdatasync(fd) == 0;
}

// One file on its way into the archive: its chunks written by any of the
// copying threads, then read back in order by one checking thread once each
// chunk is on the disk.
struct PendingCopy {
  PendingCopy(const fs::path& from, const fs::path& to_path, const CardFileRecord& record)
      : source(from), to(to_path), file(record) {
    std::string problem;
    in = StoreFile::Open(from.string(), &problem);
    if (in == nullptr) {
      throw std::runtime_error(from.string() + ": cannot be read: " + problem);
    }
    out = std::make_unique<OutputFile>(NameOutput(to.string()), false, false);
    out->WrittenElsewhere();
    fd = open(out->temp_path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      throw std::runtime_error(to.string() + ": cannot be written: " + WriteFailureReason(errno));
    }
    chunks = static_cast<size_t>((in->size() + kChunkBytes - 1) / kChunkBytes);
    written.assign(chunks, false);
  }
  ~PendingCopy() {
    if (fd >= 0) {
      close(fd);
    }
  }
  PendingCopy(const PendingCopy&) = delete;
  PendingCopy& operator=(const PendingCopy&) = delete;

  uint64_t Length(size_t chunk) const {
    return std::min<uint64_t>(kChunkBytes, in->size() - chunk * kChunkBytes);
  }

  fs::path source;
  fs::path to;
  const CardFileRecord& file;
  std::unique_ptr<StoreFile> in;
  std::unique_ptr<OutputFile> out;
  int fd = -1;  // the temporary file, written and read back through
  size_t chunks = 0;
  // Under the copy's mutex:
  std::vector<bool> written;
  size_t next_chunk = 0;
  bool checked = false;
  std::string error;
};

// Copies a card's files on a few threads: chunks of the files in order are
// written at their offsets and their write-back started at once, while each
// finished file's chunks are read back as soon as they are on the disk, so
// that the copy, the write-back and the hash overlap. Only the calling
// thread renames, in the card's order, each file once it is checked.
class CardCopy {
 public:
  CardCopy(const std::string& root, const std::string& folder,
           std::vector<const CardFileRecord*> files, ProgressMode mode)
      : root_(root), folder_(folder), files_(std::move(files)), mode_(mode) {
    for (const CardFileRecord* file : files_) {
      total_ += file->size;
    }
  }
  ~CardCopy() { Stop(); }
  CardCopy(const CardCopy&) = delete;
  CardCopy& operator=(const CardCopy&) = delete;

  void Run() {
    if (files_.empty()) {
      return;
    }
    Progress progress(mode_, "copy to the archive", static_cast<double>(total_), "B");
    OpenAhead(0);
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    for (size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { CopyChunks(); });
    }
    for (size_t i = 0; i < std::min(threads, kFilesAhead); ++i) {
      threads_.emplace_back([this] { CheckFiles(); });
    }
    for (size_t at = 0; at < files_.size(); ++at) {
      std::unique_lock lock(mutex_);
      PendingCopy& copy = *open_[at];
      while (!copy.checked && copy.error.empty() && !stopping_) {
        changed_.wait_for(lock, kRedraw);
        lock.unlock();
        progress.Update(static_cast<double>(done_.load()));
        if (InterruptRequested()) {
          Stop();
          StopIfInterrupted();
        }
        lock.lock();
      }
      if (!copy.checked) {
        lock.unlock();
        Stop();
        ThrowFirstError();
      }
      lock.unlock();
      Publish(copy);
      lock.lock();
      open_[at].reset();
      lock.unlock();
      OpenAhead(at + 1);
    }
    Stop();
    progress.Finish();
  }

 private:
  // Opens the files up to kFilesAhead past the one to publish next.
  void OpenAhead(size_t next) {
    for (size_t at = std::max(next, open_.size()); at < files_.size() && at < next + kFilesAhead;
         ++at) {
      const CardFileRecord& file = *files_[at];
      auto copy = std::make_unique<PendingCopy>(fs::path(root_) / file.name,
                                                fs::path(folder_) / file.name, file);
      const std::lock_guard lock(mutex_);
      open_.push_back(std::move(copy));
      changed_.notify_all();
    }
  }

  void Stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
    threads_.clear();
  }

  // The failure of the first file in the card's order that has one.
  void ThrowFirstError() {
    StopIfInterrupted();
    for (const auto& copy : open_) {
      if (copy != nullptr && !copy->error.empty()) {
        throw std::runtime_error(copy->error);
      }
    }
    throw std::runtime_error("the copy into the archive stopped");
  }

  void Fail(PendingCopy& copy, std::string error) {
    const std::lock_guard lock(mutex_);
    if (copy.error.empty()) {
      copy.error = std::move(error);
    }
    stopping_ = true;
    changed_.notify_all();
  }

  // The next chunk to write, in the files' order; null when there is none.
  PendingCopy* NextChunk(std::unique_lock<std::mutex>& lock, size_t* chunk) {
    for (;;) {
      if (stopping_) {
        return nullptr;
      }
      while (next_copied_ < open_.size() &&
             (open_[next_copied_] == nullptr ||
              open_[next_copied_]->next_chunk == open_[next_copied_]->chunks)) {
        ++next_copied_;
      }
      if (next_copied_ == files_.size()) {
        return nullptr;
      }
      if (next_copied_ < open_.size()) {
        PendingCopy& copy = *open_[next_copied_];
        *chunk = copy.next_chunk++;
        return &copy;
      }
      changed_.wait(lock);
    }
  }

  void CopyChunks() {
    std::vector<uint8_t> block;
    std::unique_lock lock(mutex_);
    size_t chunk = 0;
    while (PendingCopy* copy = NextChunk(lock, &chunk)) {
      lock.unlock();
      if (InterruptRequested()) {
        Fail(*copy, "interrupted");
      } else if (std::string error = CopyChunk(*copy, chunk, block); !error.empty()) {
        Fail(*copy, std::move(error));
      } else {
        // Write-back starts now rather than at the fsync.
        sync_file_range(copy->fd, static_cast<off_t>(chunk * kChunkBytes),
                        static_cast<off_t>(copy->Length(chunk)), SYNC_FILE_RANGE_WRITE);
      }
      lock.lock();
      copy->written[chunk] = true;
      changed_.notify_all();
    }
  }

  // The chunk from the card into the temporary file; why it failed, or "".
  std::string CopyChunk(const PendingCopy& copy, size_t chunk, std::vector<uint8_t>& block) {
    uint64_t at = chunk * kChunkBytes;
    const uint64_t end = at + copy.Length(chunk);
    // In the kernel, the bytes never passing through this process, where
    // the two file systems allow it; any other failure is left to the
    // reads and writes below, which say which side failed.
    while (at < end && kernel_copy_) {
      auto from = static_cast<loff_t>(at);
      auto to = static_cast<loff_t>(at);
      const ssize_t n = copy_file_range(copy.in->fd(), &from, copy.fd, &to, end - at, 0);
      if (n > 0) {
        at += static_cast<uint64_t>(n);
      } else if (n == 0) {
        return copy.source.string() + ": cannot be read: it is shorter than when the card was read";
      } else if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        kernel_copy_ = false;
      } else if (errno != EINTR) {
        break;
      }
    }
    if (at == end) {
      return {};
    }
    block.resize(kChunkBytes);
    const auto length = static_cast<size_t>(end - at);
    errno = 0;
    if (copy.in->ReadInto(at, {block.data(), length}) != length) {
      return copy.source.string() + ": cannot be read: " +
             (errno != 0 ? std::strerror(errno) : "it is shorter than when the card was read");
    }
    if (const int error = PWriteAll(copy.fd, {block.data(), length}, at); error != 0) {
      return copy.to.string() + ": cannot be written: " + WriteFailureReason(error);
    }
    return {};
  }

  // The next file to read back, in the files' order; null when there is none.
  PendingCopy* NextCheck(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (stopping_ || next_checked_ == files_.size()) {
        return nullptr;
      }
      if (next_checked_ < open_.size()) {
        return open_[next_checked_++].get();
      }
      changed_.wait(lock);
    }
  }

  void CheckFiles() {
    std::vector<uint8_t> block(kChunkBytes);
    std::unique_lock lock(mutex_);
    while (PendingCopy* copy = NextCheck(lock)) {
      lock.unlock();
      Check(*copy, block);
      lock.lock();
    }
  }

  // What is on the disk, read back, not what was meant to be written: each
  // chunk once its write-back is done, the file's hash once it is synced.
  void Check(PendingCopy& copy, std::vector<uint8_t>& block) {
    Sha256 hash;
    for (size_t chunk = 0; chunk < copy.chunks; ++chunk) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return copy.written[chunk] || stopping_; });
        if (stopping_) {
          return;
        }
      }
      const uint64_t at = chunk * kChunkBytes;
      const auto length = static_cast<size_t>(copy.Length(chunk));
      if (!ChunkOnDisk(copy.fd, at, length)) {
        Fail(copy, copy.to.string() + ": cannot be written: " + WriteFailureReason(errno));
        return;
      }
      size_t got = 0;
      while (got < length) {
        const ssize_t n =
            pread(copy.fd, block.data() + got, length - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          Fail(copy, copy.to.string() + ": cannot be read back: " +
                         (n < 0 ? std::strerror(errno) : "it is shorter than written"));
          return;
        }
        got += static_cast<size_t>(n);
      }
      hash.Add({block.data(), length});
      done_ += length;
    }
    if (fsync(copy.fd) != 0) {
      Fail(copy, copy.to.string() + ": cannot be written: " + WriteFailureReason(errno));
      return;
    }
    const std::string copied = hash.Hex();
    if (copied != copy.file.sha256) {
      Fail(copy, copy.to.string() + ": the copy's SHA-256 (" + copied + ") is not the card's (" +
                     copy.file.sha256 + "); the card changed or the disk is failing");
      return;
    }
    const std::lock_guard lock(mutex_);
    copy.checked = true;
    changed_.notify_all();
  }

  void Publish(PendingCopy& copy) {
    close(copy.fd);
    copy.fd = -1;
    copy.out->Finish(ProgressMode::kNone);
    try {
      copy.out->Publish();
    } catch (const std::runtime_error&) {
      // An ingest of the same card at the same time put it there first.
      if (!HoldsCopy(copy.to, copy.file)) {
        throw;
      }
    }
  }

  std::string root_;
  std::string folder_;
  std::vector<const CardFileRecord*> files_;
  ProgressMode mode_;
  uint64_t total_ = 0;
  std::atomic<uint64_t> done_{0};
  std::atomic<bool> kernel_copy_{true};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Indexed as files_; null once published. Under the mutex, as below.
  std::vector<std::unique_ptr<PendingCopy>> open_;
  size_t next_copied_ = 0;
  size_t next_checked_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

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
  std::vector<const CardFileRecord*> missing;
  for (const CardFileRecord& file : card.files) {
    if (!HoldsCopy(fs::path(folder) / file.name, file)) {
      missing.push_back(&file);
    }
  }
  CardCopy(root, folder, std::move(missing), mode).Run();
  SyncFolder(folder);
}

}  // namespace quodex::cli::inline archive
