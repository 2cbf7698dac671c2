#include "output/file_hashes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <stdexcept>

#include "output/sha256.h"
#include "output/signals.h"
#include "store/store_layout.h"

namespace quodex::cli::inline output {

namespace {

constexpr size_t kBlockBytes = 1 << 20;
// Mapped a window at a time: the page cache is hashed where it lies, without
// a copy, and the process's resident size stays small.
constexpr size_t kWindowBytes = 2 << 20;
constexpr auto kRedraw = std::chrono::milliseconds(100);

// A few data files at once keep the disk busy; more would only contend.
size_t MaxThreads() {
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

}  // namespace

struct FileHashes::Job {
  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    if (fd >= 0) {
      close(fd);
    }
  }
  std::string path;
  int fd = -1;  // a copy of the caller's, until Run takes it
  std::chrono::steady_clock::time_point queued = std::chrono::steady_clock::now();
  std::atomic<uint64_t> done{0};
  bool finished = false;  // under the mutex, as shown, hex and error
  bool shown = false;
  std::string hex;
  std::string error;
};

FileHashes::FileHashes(ProgressMode mode, bool alone) : mode_(mode), alone_(alone) {}

FileHashes::~FileHashes() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void FileHashes::Start(const std::string& path, int fd) {
  const std::lock_guard lock(mutex_);
  auto [it, fresh] = jobs_.try_emplace(path);
  if (!fresh) {
    return;
  }
  it->second = std::make_shared<Job>();
  it->second->path = path;
  it->second->fd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  queue_.push_back(it->second);
  if (idle_ == 0 && threads_.size() < MaxThreads()) {
    threads_.emplace_back(&FileHashes::Work, this);
  }
  changed_.notify_all();
}

std::string FileHashes::Hex(const std::string& path, const std::string& shown) {
  Start(path);
  std::unique_lock lock(mutex_);
  const std::shared_ptr<Job> job = jobs_.at(path);
  if (job->shown && job->finished && job->error.empty()) {
    return job->hex;  // its bar was shown when it was asked for first
  }
  job->shown = true;
  lock.unlock();
  struct stat info {};
  const double total = stat(path.c_str(), &info) == 0 ? static_cast<double>(info.st_size) : 0;
  Progress progress(
      mode_, "sha-256 " + std::filesystem::path(shown.empty() ? path : shown).filename().string(),
      total, "B", job->queued);
  lock.lock();
  while (!job->finished) {
    changed_.wait_for(lock, kRedraw);
    lock.unlock();
    progress.Update(static_cast<double>(job->done.load()));
    lock.lock();
  }
  lock.unlock();
  StopIfInterrupted();
  if (!job->error.empty()) {
    throw std::runtime_error(job->error);
  }
  progress.Finish();
  return job->hex;
}

void FileHashes::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    changed_.wait(lock, [this] { return stopping_ || next_ < queue_.size(); });
    --idle_;
    if (stopping_) {
      return;
    }
    const std::shared_ptr<Job> job = queue_[next_++];
    lock.unlock();
    Run(*job);
    lock.lock();
    job->finished = true;
    changed_.notify_all();
  }
}

namespace {

// The windows of one file, each mapped on a thread of its own while the one
// before is hashed: filling in a window's page tables costs about a tenth of
// hashing it.
class MappedWindows {
 public:
  MappedWindows(int fd, uint64_t size) : fd_(fd), size_(size), mapper_([this] { MapAll(); }) {}
  ~MappedWindows() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    mapper_.join();
    Release();
    for (const std::span<const uint8_t> window : ready_) {
      munmap(const_cast<uint8_t*>(window.data()), window.size());
    }
  }
  MappedWindows(const MappedWindows&) = delete;
  MappedWindows& operator=(const MappedWindows&) = delete;

  // The next window in order, the one before unmapped; empty at the end or
  // where a window could not be mapped.
  std::span<const uint8_t> Next() {
    Release();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !ready_.empty() || finished_; });
    if (ready_.empty()) {
      return {};
    }
    taken_ = ready_.front();
    ready_.pop_front();
    changed_.notify_all();
    return taken_;
  }

 private:
  static constexpr size_t kAhead = 2;

  void Release() {
    if (!taken_.empty()) {
      munmap(const_cast<uint8_t*>(taken_.data()), taken_.size());
      taken_ = {};
    }
  }

  void MapAll() {
    for (uint64_t at = 0; at < size_;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return ready_.size() < kAhead || stopping_; });
      if (stopping_) {
        break;
      }
      lock.unlock();
      const size_t length = static_cast<size_t>(std::min<uint64_t>(kWindowBytes, size_ - at));
      void* window =
          mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, static_cast<off_t>(at));
      if (window == MAP_FAILED) {
        break;
      }
      lock.lock();
      ready_.emplace_back(static_cast<const uint8_t*>(window), length);
      changed_.notify_all();
      at += length;
    }
    const std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  int fd_;
  uint64_t size_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::span<const uint8_t>> ready_;
  std::span<const uint8_t> taken_;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread mapper_;  // last: it starts with the members above in place
};

}  // namespace

// Hashes what can be mapped of the file's regular size; the rest, or a file
// that cannot be mapped, is read.
uint64_t FileHashes::HashMapped(int fd, Sha256& hash, Job& job) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return 0;
  }
  MappedWindows windows(fd, static_cast<uint64_t>(info.st_size));
  uint64_t done = 0;
  while (!InterruptRequested() && !stopping_) {
    const std::span<const uint8_t> window = windows.Next();
    if (window.empty()) {
      break;
    }
    hash.Add(window);
    done += window.size();
    job.done += window.size();
  }
  return done;
}

void FileHashes::Run(Job& job) {
  const auto fail = [&job](int error) {
    job.error = job.path + ": cannot be read for its checksum: " + std::strerror(error);
  };
  int fd = job.fd;
  job.fd = -1;
  if (fd < 0) {
    // Through the guarded open: a FIFO in a store file's place would block.
    std::string problem;
    const auto file = StoreFile::Open(job.path, &problem);
    fd = file == nullptr ? -1 : fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      job.error = job.path + ": cannot be read for its checksum: " +
                  (file == nullptr ? problem : std::strerror(errno));
      return;
    }
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 hash;
  const uint64_t mapped = alone_ ? HashMapped(fd, hash, job) : 0;
  if (lseek(fd, static_cast<off_t>(mapped), SEEK_SET) < 0) {
    fail(errno);
    close(fd);
    return;
  }
  std::vector<uint8_t> block(kBlockBytes);
  ssize_t got = 0;
  while ((got = read(fd, block.data(), block.size())) > 0) {
    hash.Add({block.data(), static_cast<size_t>(got)});
    job.done += static_cast<uint64_t>(got);
    if (InterruptRequested() || stopping_) {
      job.error = "interrupted";
      close(fd);
      return;
    }
  }
  const int error = errno;
  close(fd);
  if (got < 0) {
    fail(error);
    return;
  }
  job.hex = hash.Hex();
}

std::string Sha256OfFile(const std::string& path, ProgressMode mode, const std::string& shown) {
  return FileHashes(mode, true).Hex(path, shown);
}

}  // namespace quodex::cli::inline output
