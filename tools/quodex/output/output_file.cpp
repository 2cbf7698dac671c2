#include "output/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <thread>
#include <vector>

#include "output/file_hashes.h"
#include "output/signals.h"

namespace quodex::cli::inline output {

namespace {

// mkstemp makes the file private; the output gets the usual permissions.
void SetUsualMode(int fd) {
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return false;
  }
  // File systems without the flag: a link fails as well when the name exists.
  if (link(from.c_str(), to.c_str()) != 0) {
    return false;
  }
  unlink(from.c_str());
  return true;
}

}  // namespace

int WriteAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return put < 0 ? errno : ENOSPC;
    }
    bytes = bytes.subspan(static_cast<size_t>(put));
  }
  return 0;
}

std::string WriteFailureReason(int error) {
  if (error == ENOSPC) {
    return "no space left on the device";
  }
  if (error == EDQUOT) {
    return "no space left on the device: the disk quota is used up";
  }
  return std::strerror(error);
}

void WrittenFile::Complete(FileHashes& hashes) {
  if (!pending.empty()) {
    sha256 = hashes.Hex(pending, path);
    pending.clear();
  }
}

// Buffers stream output into the file's Write; keeps the first error for
// Finish, as streams swallow exceptions.
class OutputFile::Buffer : public std::streambuf {
 public:
  explicit Buffer(OutputFile& file) : file_(file), space_(1 << 16) {
    setp(space_.data(), space_.data() + space_.size());
  }
  const std::string& error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    try {
      file_.Write(
          {reinterpret_cast<const uint8_t*>(pbase()), static_cast<size_t>(pptr() - pbase())});
    } catch (const std::exception& e) {
      error_ = error_.empty() ? e.what() : error_;
      return -1;
    }
    setp(space_.data(), space_.data() + space_.size());
    return 0;
  }

 private:
  OutputFile& file_;
  std::vector<char> space_;
  std::string error_;
};

// Collects the output in blocks, each written to the file and hashed by two
// threads of their own while the next ones fill: the frames wait neither for
// the copy into the file nor for the hash, and a ring of several blocks takes
// up the hash thread's unevenness while the sources are hashed beside it. A
// file smaller than a block is written when it is drained, without threads.
class OutputFile::WriteBehind {
 public:
  // rehash: set once the hash is to come from the finished file.
  WriteBehind(int fd, Sha256& hash, const std::atomic<bool>* rehash)
      : fd_(fd), hash_(hash), rehash_(rehash), ring_(kBlocks) {}
  ~WriteBehind() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Copies bytes in; errno of an earlier failed write, or 0.
  int Append(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      Block& block = ring_[filled_ % kBlocks];
      block.bytes.resize(kBlockBytes);
      const size_t taken = std::min(bytes.size(), kBlockBytes - block.size);
      std::memcpy(block.bytes.data() + block.size, bytes.data(), taken);
      block.size += taken;
      bytes = bytes.subspan(taken);
      if (block.size == kBlockBytes) {
        HandOn();
      }
    }
    const std::lock_guard lock(mutex_);
    return error_;
  }

  // Waits until everything appended is in the file and the hash; errno of
  // the first failed write, or 0.
  int Drain() {
    if (ring_[filled_ % kBlocks].size == 0) {
      // Nothing partial to hand on.
    } else if (threads_.empty()) {
      Block& block = ring_[filled_ % kBlocks];
      Hash(block);
      const int error = WriteAll(fd_, {block.bytes.data(), block.size});
      block.size = 0;
      const std::lock_guard lock(mutex_);
      error_ = error_ != 0 ? error_ : error;
    } else {
      HandOn();
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return written_ == filled_ && hashed_ == filled_; });
    return error_;
  }

 private:
  static constexpr size_t kBlockBytes = 1 << 20;
  static constexpr size_t kBlocks = 8;

  struct Block {
    std::vector<uint8_t> bytes;
    size_t size = 0;
  };

  void HandOn() {
    if (threads_.empty()) {
      threads_.emplace_back([this] { Consume(&written_, [this](Block& b) { Write(b); }); });
      threads_.emplace_back([this] { Consume(&hashed_, [this](Block& b) { Hash(b); }); });
    }
    std::unique_lock lock(mutex_);
    ++filled_;
    changed_.notify_all();
    // The next block to fill must be free of both consumers.
    changed_.wait(lock, [this] { return filled_ - std::min(written_, hashed_) < kBlocks; });
    ring_[filled_ % kBlocks].size = 0;
  }

  template <typename Use>
  void Consume(uint64_t* done, Use use) {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this, done] { return stopping_ || *done < filled_; });
      if (stopping_) {
        return;
      }
      Block& block = ring_[*done % kBlocks];
      lock.unlock();
      use(block);
      lock.lock();
      ++*done;
      changed_.notify_all();
    }
  }

  void Write(const Block& block) {
    const int error = error_once_ ? 0 : WriteAll(fd_, {block.bytes.data(), block.size});
    if (error != 0) {
      error_once_ = true;
      const std::lock_guard lock(mutex_);
      error_ = error;
    }
  }

  void Hash(const Block& block) {
    if (!*rehash_) {
      hash_.Add({block.bytes.data(), block.size});
    }
  }

  int fd_;
  Sha256& hash_;
  const std::atomic<bool>* rehash_;
  std::vector<Block> ring_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t filled_ = 0;  // blocks handed on
  uint64_t written_ = 0;
  uint64_t hashed_ = 0;
  int error_ = 0;
  bool error_once_ = false;  // the writer's own: later blocks are skipped
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Unhashed, rehash_ starts set: the write-behind then skips the hash, as it
// does for a file whose hash is taken only once it is finished.
OutputFile::OutputFile(const OutputName& name, bool replace, bool hashed)
    : final_path_(name.path), replace_(replace), hashed_(hashed), rehash_(!hashed) {
  std::string pattern = name.temp;
  const int suffix = static_cast<int>(pattern.size() - (pattern.rfind("XXXXXX") + 6));
  fd_ = mkostemps(pattern.data(), suffix, O_CLOEXEC);
  if (fd_ < 0) {
    Fail("cannot be written");
  }
  temp_path_ = pattern;
  SetUsualMode(fd_);
  behind_ = std::make_unique<WriteBehind>(fd_, hash_, &rehash_);
}

OutputFile::~OutputFile() {
  behind_.reset();
  if (fd_ >= 0) {
    close(fd_);
  }
  if (!published_ && !temp_path_.empty()) {
    unlink(temp_path_.c_str());
  }
}

void OutputFile::Fail(const char* what) const {
  throw std::runtime_error(final_path_ + ": " + what + ": " + WriteFailureReason(errno));
}

void OutputFile::Write(std::span<const uint8_t> bytes) {
  StopIfInterrupted();
  if (const int error = behind_->Append(bytes); error != 0) {
    errno = error;
    Fail("cannot be written");
  }
}

int OutputFile::Put(std::span<const uint8_t> bytes) {
  return -behind_->Append(bytes);
}

int64_t OutputFile::Seek(int64_t offset, int whence) {
  rehash_ = true;
  if (const int error = behind_->Drain(); error != 0) {
    return -error;
  }
  const off_t at = lseek(fd_, static_cast<off_t>(offset), whence);
  return at < 0 ? -errno : static_cast<int64_t>(at);
}

int OutputFile::Sync() {
  return -behind_->Drain();
}

void OutputFile::Write(const std::string& text) {
  Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void OutputFile::WriteAt(uint64_t offset, std::span<const uint8_t> bytes) {
  rehash_ = true;
  if (const int error = behind_->Drain(); error != 0) {
    errno = error;
    Fail("cannot be written");
  }
  if (pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
      static_cast<ssize_t>(bytes.size())) {
    Fail("cannot be written");
  }
}

std::ostream& OutputFile::Stream() {
  if (!stream_) {
    buffer_ = std::make_unique<Buffer>(*this);
    stream_ = std::make_unique<std::ostream>(buffer_.get());
  }
  return *stream_;
}

const WrittenFile& OutputFile::Finish(ProgressMode mode) {
  Close();
  if (!hashed_) {
    return written_;
  }
  written_.sha256 = rehash_ ? Sha256OfFile(temp_path_, mode, final_path_) : hash_.Hex();
  return written_;
}

const WrittenFile& OutputFile::Finish(FileHashes& hashes) {
  Close();
  if (!hashed_) {
    return written_;
  }
  if (rehash_) {
    written_.pending = temp_path_;
    hashes.Start(temp_path_);
  } else {
    written_.sha256 = hash_.Hex();
  }
  return written_;
}

void OutputFile::Close() {
  if (stream_) {
    stream_->flush();
    if (!buffer_->error().empty()) {
      throw std::runtime_error(buffer_->error());
    }
  }
  if (const int error = behind_->Drain(); error != 0) {
    errno = error;
    Fail("cannot be written");
  }
  behind_.reset();
  if (fsync(fd_) != 0) {
    Fail("cannot be written");
  }
  struct stat info {};
  fstat(fd_, &info);
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) {
    Fail("cannot be written");
  }
  written_.path = final_path_;
  written_.bytes = static_cast<uint64_t>(info.st_size);
}

void OutputFile::Publish() {
  StopIfInterrupted();
  struct stat existing {};
  replaced_ = replace_ && lstat(final_path_.c_str(), &existing) == 0;
  const bool moved = replace_ ? std::rename(temp_path_.c_str(), final_path_.c_str()) == 0
                              : RenameNoReplace(temp_path_, final_path_);
  if (!moved && errno == EEXIST) {
    throw std::runtime_error(final_path_ + ": already exists (use --force to overwrite it)");
  }
  if (!moved) {
    Fail("cannot be put in place");
  }
  published_ = true;
}

void OutputFile::Withdraw() {
  if (published_ && !replaced_) {
    unlink(final_path_.c_str());
  }
}

}  // namespace quodex::cli::inline output
