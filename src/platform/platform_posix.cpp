// POSIX implementation of the platform layer.
#if !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64
#endif
#if !defined(_TIME_BITS)
// Both macros must be set before the first system header is included, because the headers fix the
// widths of off_t and time_t when they are read.
#define _TIME_BITS 64  // 64-bit time_t on 32-bit glibc too
#endif

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/calendar_tm.h"
#include "platform/file.h"
#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUODEX_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define QUODEX_LEAK_CHECKED 1
#endif
#endif
#ifndef QUODEX_LEAK_CHECKED
#define QUODEX_LEAK_CHECKED 0
#endif
#if QUODEX_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

// These stop the build where the macros above had no effect. Otherwise the casts from 64-bit
// positions and seconds further down would silently cut off the high half.
static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");
static_assert(sizeof(time_t) == 8, "64-bit times are required");

namespace quodex::platform {

// --- Debugger output -------------------------------------------------------

void DebugOutput(const char* line) {
  if (!HasDebugListener()) {
    return;  // nobody listens: no lock to take
  }
  // SetDebugListener takes the same lock, so the listener and its context cannot change between
  // being read and being called. The listener may have been removed since the check above, which
  // is why SendToDebugListener loads it again and tests for null.
  const std::lock_guard<std::recursive_mutex> hold(listener_detail::LineLock());
  SendToDebugListener(line);
}

bool DebugOutputWanted() {
  return HasDebugListener();
}

// --- Time ------------------------------------------------------------------

bool LocalTime(int64_t seconds, CalendarTime* out) {
  if (seconds < 0) {
    return false;  // as the Windows runtime, which converts no time before 1970
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm result;
  // localtime_r fills our own struct, so threads do not share a result buffer as they would with
  // localtime. It returns null when the year does not fit in an int.
  if (localtime_r(&t, &result) == nullptr) {
    return false;
  }
  FromTm(result, out);
  return true;
}

bool MakeLocalTime(CalendarTime* time, int64_t* seconds) {
  struct tm value;
  ToTm(*time, &value);
  // A result of -1 is also the valid time one second before 1970 began in UTC. Only errno tells it
  // from a failure, so it must be cleared before the call.
  errno = 0;
  const time_t t = mktime(&value);
  if (t == static_cast<time_t>(-1) && errno != 0) {
    return false;
  }
  // mktime has brought the fields into range by now, so 32 January comes back as 1 February with
  // its weekday and yearday filled in. On failure the caller's time stays as it was.
  FromTm(value, time);
  *seconds = static_cast<int64_t>(t);
  return true;
}

bool MakeUtcTime(const CalendarTime& time, int64_t* seconds) {
  struct tm value;
  ToTm(time, &value);
  errno = 0;
  // timegm reads the fields as UTC, whatever the process's time zone. It normalises the local copy
  // only, so the caller's time is not changed.
  const time_t t = timegm(&value);
  if (t == static_cast<time_t>(-1) && errno != 0) {
    return false;
  }
  *seconds = static_cast<int64_t>(t);
  return true;
}

void CurrentTime(int64_t* seconds, int* milliseconds) {
  struct timespec now;
  // tv_nsec stays below 1000000000, so the division below gives 0 to 999 and drops the rest:
  // 987654321 ns becomes 987 ms.
  clock_gettime(CLOCK_REALTIME, &now);
  *seconds = static_cast<int64_t>(now.tv_sec);
  *milliseconds = static_cast<int>(now.tv_nsec / 1000000);
}

// --- Critical section --------------------------------------------------------

struct CriticalSection::Impl {
  pthread_mutex_t mutex;
};

CriticalSection::CriticalSection() : impl_(std::make_unique<Impl>()) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);  // as a Windows one
  pthread_mutex_init(&impl_->mutex, &attributes);
  // The attributes are read only while the mutex is initialised, so they can go at once.
  pthread_mutexattr_destroy(&attributes);
}

CriticalSection::~CriticalSection() {
  pthread_mutex_destroy(&impl_->mutex);
}

// --- Address space ---------------------------------------------------------

size_t PageSize() {
  // The page size cannot change while the process runs, so the system is asked once and the answer
  // kept.
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void* ReserveAddressSpace(size_t bytes) {
  // PROT_NONE makes any access fault until CommitPages opens the pages, and MAP_NORESERVE asks the
  // system not to set swap space aside for the whole range.
  void* start = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (start == MAP_FAILED) {
    return nullptr;
  }
#if QUODEX_LEAK_CHECKED
  // The leak checker looks for pointers only in the heap, stacks and
  // globals; what lives here holds pointers to heap blocks.
  __lsan_register_root_region(start, bytes);
#endif
  return start;
}

// start must lie on a page boundary, or mprotect fails and this returns false. Fresh pages read as
// zero because the mapping is anonymous.
bool CommitPages(void* start, size_t bytes) {
  return mprotect(start, bytes, PROT_READ | PROT_WRITE) == 0;
}

// MAP_FIXED replaces whatever is mapped in the range, so it must consist of whole pages inside one
// reservation. Pages committed again afterwards read as zero, not as their old contents.
void DecommitPages(void* start, size_t bytes) {
  // A fresh inaccessible mapping in place of the pages drops their memory at
  // once; the range is ours, so nothing else can have been mapped there.
  mmap(start, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

// --- Directory search ------------------------------------------------------

namespace {

// Holds one match ahead of the caller: Advance looks for it and Next hands it out. The object owns
// the DIR handle and closes it once, either in Close or on destruction.
class PosixDirectorySearch : public DirectorySearch {
 public:
  PosixDirectorySearch(DIR* dir, std::string pattern) : dir_(dir), pattern_(std::move(pattern)) {}
  ~PosixDirectorySearch() override { Close(); }

  // Reads ahead to the first match so that an empty search fails to start.
  bool Advance() {
    have_entry_ = false;
    if (dir_ == nullptr) {
      return false;
    }
    while (struct dirent* entry = readdir(dir_)) {
      // With no flags, a "*" also matches names that begin with a dot, so "." and ".." are
      // returned too.
      if (fnmatch(pattern_.c_str(), entry->d_name, 0) != 0) {
        continue;
      }
      // The name is copied because the next readdir may overwrite the entry.
      next_.name = entry->d_name;
      next_.is_directory = IsDirectory(*entry);
      have_entry_ = true;
      return true;
    }
    return false;
  }

  bool Next(DirectoryEntry* entry) override {
    if (!have_entry_) {
      return false;
    }
    *entry = next_;
    // When nothing more matches, this clears have_entry_, so the call after the last match returns
    // false.
    Advance();
    return true;
  }

  int Close() override {
    if (dir_ == nullptr) {
      return 0;
    }
    // closedir reports success as 0, while this interface promises nonzero, so the result is
    // turned round. A second Close finds no handle and returns 0.
    const int result = closedir(dir_);
    dir_ = nullptr;
    have_entry_ = false;
    return result == 0 ? 1 : 0;
  }

 private:
  bool IsDirectory(const struct dirent& entry) const {
    // Some file systems leave the type unknown, and a link says nothing about its target. Only
    // these two cases pay for the fstatat below, which follows links; a link whose target is gone
    // counts as no directory.
    if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_LNK) {
      return entry.d_type == DT_DIR;
    }
    struct stat info;
    return fstatat(dirfd(dir_), entry.d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
  }

  DIR* dir_;
  std::string pattern_;
  DirectoryEntry next_;
  bool have_entry_ = false;
};

}  // namespace

std::unique_ptr<DirectorySearch> StartDirectorySearch(const std::string& pattern, int* error) {
  const size_t slash = pattern.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : pattern.substr(0, slash + 1);
  const std::string name_pattern = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    *error = errno;
    return nullptr;
  }
  auto search = std::make_unique<PosixDirectorySearch>(dir, name_pattern);
  // The first match is looked up here, so a search without matches fails at the start. The
  // destructor then closes the directory.
  if (!search->Advance()) {
    *error = ENOENT;
    return nullptr;
  }
  return search;
}

// --- Files -----------------------------------------------------------------

namespace {

// Sole owner of a file descriptor, closed on every way out of a scope. It cannot be copied, since
// two owners would close the same number twice; -1 means it holds none.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// write may take fewer bytes than asked, so the loop goes on with the rest: after 4096 of 65536
// bytes, 61440 remain. A call interrupted by a signal is repeated.
bool WriteAll(int fd, const char* data, size_t count) {
  while (count > 0) {
    const ssize_t written = write(fd, data, count);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

// True only once read reports the end of the file. After a failure the target may hold part of the
// data, and the callers remove it.
bool CopyContents(int from, int to) {
  char block[64 * 1024];
  for (;;) {
    const ssize_t got = read(from, block, sizeof block);
    if (got == 0) {
      return true;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (!WriteAll(to, block, static_cast<size_t>(got))) {
      return false;
    }
  }
}

bool CopyExclusive(int source, mode_t mode, const std::string& destination) {
  // O_EXCL makes the existence check and the creation one step, so an existing file is never
  // opened. Failing here must not unlink, because the name may belong to someone else's file.
  Descriptor target(open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (target.get() < 0) {
    return false;
  }
  // fsync brings out write errors that the system had so far only held back, while the new file
  // can still be removed.
  if (!CopyContents(source, target.get()) || fsync(target.get()) != 0) {
    unlink(destination.c_str());
    return false;
  }
  // Released first, so that the destructor does not close the same number again after another
  // thread may have been given it.
  return close(target.release()) == 0;
}

// Copies beside the destination and renames, so that a replaced destination
// never holds a partial copy.
bool CopyReplacing(int source, mode_t mode, const std::string& destination) {
  // Being in the destination's own folder keeps the temporary on the same file system, which
  // rename needs. mkstemp overwrites the six X's in place with the name it chose.
  std::string temporary = destination + ".XXXXXX";
  Descriptor target(mkstemp(temporary.data()));
  if (target.get() < 0) {
    return false;
  }
  // mkstemp creates the file for its owner only, so the source's permissions have to be set
  // explicitly.
  const bool copied = fchmod(target.get(), mode) == 0 && CopyContents(source, target.get()) &&
                      fsync(target.get()) == 0;
  // Kept apart from the copy's result so that the descriptor is closed even when copying failed.
  const bool closed = close(target.release()) == 0;
  if (!copied || !closed || rename(temporary.c_str(), destination.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool CopyFileTo(const std::string& source, const std::string& destination, bool fail_if_exists) {
  Descriptor input(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (input.get() < 0 || fstat(input.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  // Keeps the nine permission bits and drops the file type and the set-user-ID, set-group-ID and
  // sticky bits: 0104755 becomes 0755.
  const mode_t mode = info.st_mode & 0777;
  return fail_if_exists ? CopyExclusive(input.get(), mode, destination)
                        : CopyReplacing(input.get(), mode, destination);
}

char PathSeparator() {
  return '/';
}

namespace {

// Unbuffered; reads at its own position with pread.
class PosixFile : public PositionedFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}

  bool Size(uint64_t* size) override {
    struct stat info;
    // A negative size would turn into a huge one in the unsigned result, so it counts as a
    // failure.
    if (fstat(fd_.get(), &info) != 0 || info.st_size < 0) {
      return false;
    }
    *size = static_cast<uint64_t>(info.st_size);
    return true;
  }

  size_t Read(void* buffer, size_t count) override {
    for (;;) {
      // pread takes the offset as an argument and leaves the descriptor's own alone, so Seek only
      // has to set position_. Seek refuses offsets above INT64_MAX, which off_t could not hold.
      const ssize_t got = pread(fd_.get(), buffer, count, static_cast<off_t>(position_));
      if (got >= 0) {
        position_ += static_cast<uint64_t>(got);
        return static_cast<size_t>(got);
      }
      // An interrupted read is tried again. Other errors return 0, which callers cannot tell from
      // the end of the file, and leave the position unchanged.
      if (errno != EINTR) {
        return 0;
      }
    }
  }

 private:
  platform::Descriptor fd_;
};

class PosixFileSystem : public FileSystem {
 public:
  std::unique_ptr<File> OpenForReading(const std::string& path, FileAccess access,
                                       int* error) override {
    // A FIFO or a device in a store file's place would block the open or a
    // read for ever: only regular files are read, and O_NONBLOCK keeps the
    // open itself from waiting for a writer.
    Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (fd.get() < 0 || fstat(fd.get(), &info) != 0) {
      *error = errno;
      return nullptr;
    }
    // Opening a directory read-only succeeds, so errno holds no reason here and the error number
    // is chosen by hand.
    if (!S_ISREG(info.st_mode)) {
      *error = S_ISDIR(info.st_mode) ? EISDIR : ENXIO;
      return nullptr;
    }
    // O_NONBLOCK was needed only for the open. The other status flags are read back first so that
    // they are kept.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    auto file = std::make_unique<PosixFile>(fd.release());
    // The stream takes ownership of the raw file and serves small reads from its buffer. Raw
    // access gets the file as it is, with each Read a system call.
    if (access == FileAccess::kBufferedStream) {
      return MakeBufferedStream(std::move(file));
    }
    return file;
  }
};

}  // namespace

FileSystem& NativeFileSystem() {
  static PosixFileSystem file_system;
  return file_system;
}

// --- Diagnostic log --------------------------------------------------------

namespace {

// Every block is flushed at once, so a stream's buffer would only add a copy:
// each goes straight to the descriptor.
class PosixLogFile : public LogFile {
 public:
  explicit PosixLogFile(int fd) : fd_(fd) {}
  void WriteBlock(const char* data, size_t size) override { WriteAll(fd_.get(), data, size); }

 private:
  Descriptor fd_;
};

}  // namespace

std::string DiagnosticLogPath() {
  std::error_code failure;
  // The overload with an error code does not throw when no temporary folder is found, so "/tmp"
  // can take its place.
  std::filesystem::path folder = std::filesystem::temp_directory_path(failure);
  if (failure) {
    folder = "/tmp";
  }
  return (folder / "debugQM_.txt").string();
}

std::unique_ptr<LogFile> OpenDiagnosticLog() {
  const std::string path = DiagnosticLogPath();
  // No O_TRUNC here: a file is only emptied once it is known to be our own.
  Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat info;
  // These checks look at the open descriptor, not the path, so they hold for the very file that
  // will be written. The file must be regular and owned by the effective user.
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != geteuid()) {
    return nullptr;
  }
  // The mode given to open applies only to a newly created file, so an older log gets its
  // permissions tightened here before it is emptied.
  if (fchmod(fd.get(), 0600) != 0 || ftruncate(fd.get(), 0) != 0) {
    return nullptr;
  }
  // O_NONBLOCK kept the open from waiting on a FIFO without a reader. It is cleared once the file
  // is known to be regular.
  const int flags = fcntl(fd.get(), F_GETFL);
  fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<PosixLogFile>(fd.release());
}

}  // namespace quodex::platform
