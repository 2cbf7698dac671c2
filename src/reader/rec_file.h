// The base of every reader behind a host's file handle: the operations the
// file exports drive, and the descriptors the host can copy out at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "quodex.h"
#include "reader/mutex_lock.h"

namespace quodex {

inline constexpr int32_t kDefaultFrameRate = 25;

class CRecFile {
 public:
  CRecFile();
  virtual ~CRecFile();
  CRecFile(const CRecFile&) = delete;
  CRecFile& operator=(const CRecFile&) = delete;

  // Every reader lives in address space of its own (reader_slots.h): its
  // address is the host's handle, which must not soon name another reader.
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* block) noexcept;
  static void operator delete(void* block, const std::nothrow_t&) noexcept;

  // Every operation answers 0 for success and 1 for failure. The further
  // 32-bit arguments are the host's, passed along unchanged.
  virtual int32_t Open(const char* name, int32_t channel, int32_t host_value1, int32_t host_value2,
                       int32_t host_value3) = 0;
  virtual int32_t Close() = 0;
  virtual int32_t SeekBegin() = 0;
  virtual int32_t ReadFrame(FrameInfo* info, int32_t host_value) = 0;
  virtual int32_t SeekIFrame(uint64_t time, int32_t host_value) = 0;
  virtual int32_t BackwardIFrame(int32_t host_value1, int32_t host_value2) = 0;
  virtual int32_t ForwardIFrame(int32_t host_value1, int32_t host_value2) = 0;
  virtual void SetWaveFormat(int32_t audio_type, int32_t channels, int32_t samples_per_second,
                             int32_t bits_per_sample);

  int32_t GetWaveFormat(WaveFormat* format, int32_t* audio_block_size, int32_t* audio_type,
                        int32_t* audio_param) const;
  int32_t GetFileInfo(FileInfo* info) const;
  // 1 when the reader holds no terminal information; the block is copied
  // either way.
  int32_t GetTerminalInfo(TerminalInfo* info) const;
  // 1 when the reader holds no input/output names; copied either way.
  int32_t GetIOName(IoNames* names) const;

 protected:
  FileInfo& fileInfo() { return fileInfo_; }

 private:
  CMutexLock lock_;
  WaveFormat waveFormat_;
  int32_t audioBlockSize_;
  int32_t audioType_;
  int32_t audioParam_;
  FileInfo fileInfo_;
  int32_t terminalInfoPresent_ = 0;
  TerminalInfo terminalInfo_{};
  int32_t ioNamesPresent_ = 0;
  IoNames ioNames_{};
};

}  // namespace quodex
