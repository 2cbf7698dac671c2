// Windows implementation of the platform layer.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <share.h>
#include <sys/timeb.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/calendar_tm.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace quodex::platform {

// --- Debugger output -------------------------------------------------------

// Both destinations under one lock, so that they see the lines of several
// threads in the same order.
void DebugOutput(const char* line) {
  const std::lock_guard<std::recursive_mutex> hold(listener_detail::LineLock());
  OutputDebugStringA(line);
  SendToDebugListener(line);
}

namespace {

// A log viewer listens to OutputDebugStringA through the DBWIN_BUFFER_READY
// event. Looking for it costs a system call, so the answer is kept for a
// second: a viewer started later sees lines from then on.
// Threads that look at the same moment may each ask the system; they get
// the same answer.
bool LogViewerListening() {
  static std::atomic<bool> checked{false};
  static std::atomic<bool> listening{false};
  static std::atomic<DWORD> checked_at{0};
  const DWORD now = GetTickCount();
  if (!checked.load(std::memory_order_relaxed) ||
      now - checked_at.load(std::memory_order_relaxed) >= 1000) {
    HANDLE ready = OpenEventA(SYNCHRONIZE, FALSE, "DBWIN_BUFFER_READY");
    listening.store(ready != nullptr, std::memory_order_relaxed);
    if (ready != nullptr) {
      CloseHandle(ready);
    }
    checked_at.store(now, std::memory_order_relaxed);
    checked.store(true, std::memory_order_relaxed);
  }
  return listening.load(std::memory_order_relaxed);
}

}  // namespace

// Lines are formatted only for a debugger, a log viewer or a listener.
bool DebugOutputWanted() {
  return HasDebugListener() || IsDebuggerPresent() || LogViewerListening();
}

// --- Time ------------------------------------------------------------------

bool LocalTime(int64_t seconds, CalendarTime* out) {
  const __time64_t t = seconds;
  const struct tm* result = _localtime64(&t);
  if (result == nullptr) {
    return false;
  }
  FromTm(*result, out);
  return true;
}

bool MakeLocalTime(CalendarTime* time, int64_t* seconds) {
  struct tm value;
  ToTm(*time, &value);
  const __time64_t t = _mktime64(&value);
  if (t == -1) {
    return false;
  }
  FromTm(value, time);
  *seconds = t;
  return true;
}

bool MakeUtcTime(const CalendarTime& time, int64_t* seconds) {
  struct tm value;
  ToTm(time, &value);
  const __time64_t t = _mkgmtime64(&value);
  if (t == -1) {
    return false;
  }
  *seconds = t;
  return true;
}

void CurrentTime(int64_t* seconds, int* milliseconds) {
  struct __timeb64 now;
  _ftime64(&now);
  *seconds = now.time;
  *milliseconds = now.millitm;
}

// --- Critical section ------------------------------------------------------

struct CriticalSection::Impl {
  CRITICAL_SECTION section;
};

CriticalSection::CriticalSection() : impl_(std::make_unique<Impl>()) {
  InitializeCriticalSection(&impl_->section);
}

CriticalSection::~CriticalSection() {
  DeleteCriticalSection(&impl_->section);
}

// --- Address space ---------------------------------------------------------

size_t PageSize() {
  static const size_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<size_t>(info.dwPageSize);
  }();
  return size;
}

void* ReserveAddressSpace(size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
}

bool CommitPages(void* start, size_t bytes) {
  return VirtualAlloc(start, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void DecommitPages(void* start, size_t bytes) {
  VirtualFree(start, bytes, MEM_DECOMMIT);
}

// --- Directory search ------------------------------------------------------

namespace {

class WindowsDirectorySearch : public DirectorySearch {
 public:
  WindowsDirectorySearch(HANDLE handle, const WIN32_FIND_DATAA& first)
      : handle_(handle), data_(first) {}
  ~WindowsDirectorySearch() override { Close(); }

  bool Next(DirectoryEntry* entry) override {
    if (handle_ == INVALID_HANDLE_VALUE) {
      return false;
    }
    if (!pending_ && !FindNextFileA(handle_, &data_)) {
      return false;
    }
    pending_ = false;
    entry->name = data_.cFileName;
    entry->is_directory = (data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
  }

  int Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) {
      return 0;
    }
    const BOOL closed = FindClose(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return closed ? 1 : 0;
  }

 private:
  HANDLE handle_;
  WIN32_FIND_DATAA data_;
  bool pending_ = true;  // FindFirstFileA already delivered the first entry
};

}  // namespace

std::unique_ptr<DirectorySearch> StartDirectorySearch(const std::string& pattern, int* error) {
  WIN32_FIND_DATAA data;
  HANDLE handle = FindFirstFileA(pattern.c_str(), &data);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = static_cast<int>(GetLastError());
    return nullptr;
  }
  return std::make_unique<WindowsDirectorySearch>(handle, data);
}

// --- Files -----------------------------------------------------------------

bool CopyFileTo(const std::string& source, const std::string& destination, bool fail_if_exists) {
  return CopyFileA(source.c_str(), destination.c_str(), fail_if_exists ? TRUE : FALSE) != 0;
}

char PathSeparator() {
  return '\\';
}

namespace {

// Unbuffered; keeps its own position and moves the handle's file pointer
// only when a read needs it elsewhere, so that a seek costs no system call.
// (A read at an explicit offset is much slower under Wine.)
class WindowsFile : public PositionedFile {
 public:
  explicit WindowsFile(HANDLE handle) : handle_(handle) {}
  ~WindowsFile() override { CloseHandle(handle_); }
  WindowsFile(const WindowsFile&) = delete;
  WindowsFile& operator=(const WindowsFile&) = delete;

  bool Size(uint64_t* size) override {
    LARGE_INTEGER length;
    if (!GetFileSizeEx(handle_, &length) || length.QuadPart < 0) {
      return false;
    }
    *size = static_cast<uint64_t>(length.QuadPart);
    return true;
  }

  size_t Read(void* buffer, size_t count) override {
    if (position_ != handle_position_) {
      LARGE_INTEGER to;
      to.QuadPart = static_cast<LONGLONG>(position_);
      if (!SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) {
        return 0;
      }
      handle_position_ = position_;
    }
    const DWORD chunk = count > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(count);
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, chunk, &got, nullptr)) {
      return 0;
    }
    position_ += got;
    handle_position_ = position_;
    return got;
  }

 private:
  HANDLE handle_;
  uint64_t handle_position_ = 0;  // where the handle's own file pointer stands
};

class WindowsFileSystem : public FileSystem {
 public:
  // CreateFileA with every share flag, so that the recorder or another
  // program can still read, write or delete the file while we hold it.
  std::unique_ptr<File> OpenForReading(const std::string& path, FileAccess access,
                                       int* error) override {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      *error = static_cast<int>(GetLastError());
      return nullptr;
    }
    // A pipe or a character device in a store file's place would block a
    // read for ever: only files on a disk are read.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      CloseHandle(handle);
      *error = ERROR_BAD_FILE_TYPE;
      return nullptr;
    }
    auto file = std::make_unique<WindowsFile>(handle);
    if (access == FileAccess::kBufferedStream) {
      return MakeBufferedStream(std::move(file));
    }
    return file;
  }
};

}  // namespace

FileSystem& NativeFileSystem() {
  static WindowsFileSystem file_system;
  return file_system;
}

// --- Diagnostic log --------------------------------------------------------

namespace {

class WindowsLogFile : public LogFile {
 public:
  explicit WindowsLogFile(FILE* stream) : stream_(stream) {}
  ~WindowsLogFile() override { fclose(stream_); }
  void WriteBlock(const char* data, size_t size) override {
    fwrite(data, 1, size, stream_);
    fflush(stream_);
  }

 private:
  FILE* stream_;
};

}  // namespace

std::string DiagnosticLogPath() {
  return "c:\\debugQM_.txt";
}

std::unique_ptr<LogFile> OpenDiagnosticLog() {
  FILE* stream = _fsopen(DiagnosticLogPath().c_str(), "wb", _SH_DENYNO);
  if (stream == nullptr) {
    return nullptr;
  }
  // Blocks arrive whole: the stream's own buffer would only split them.
  setvbuf(stream, nullptr, _IONBF, 0);
  return std::make_unique<WindowsLogFile>(stream);
}

}  // namespace quodex::platform
