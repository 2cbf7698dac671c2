/*
 * Feeds libavformat's output to a descriptor through a custom AVIOContext. Avio makes the context,
 * whose callback WritePacket passes each buffer to Put, which hashes, writes and counts it. Flush
 * has to come before Written, as bytes still in the context's buffer are in neither the count nor
 * the hash.
 */
#include "media/pipe_output.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "media/av_library.h"

namespace quodex::cli::inline media {

namespace {

constexpr int kBufferBytes = 1 << 16;

}  // namespace

PipeOutput::PipeOutput(int fd, std::string name, bool hashed)
    : fd_(fd), name_(std::move(name)), hashed_(hashed) {}

PipeOutput::~PipeOutput() {
  if (avio_ != nullptr) {
    // Freed through the context, as libavformat may have swapped the buffer it was given;
    // avio_context_free leaves it alone.
    AvUtil().av_freep(&avio_->buffer);
    AvFormat().avio_context_free(&avio_);
  }
}

AVIOContext* PipeOutput::Avio() {
  if (avio_ == nullptr) {
    auto* buffer = static_cast<unsigned char*>(AvUtil().av_malloc(kBufferBytes));
    // libavformat's callback type gained const in version 61.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
    auto* write = &PipeOutput::WritePacket;
#else
    auto* write = reinterpret_cast<int (*)(void*, uint8_t*, int)>(&PipeOutput::WritePacket);
#endif
    // The callback gets this back as opaque, so the object must stay at its address while the
    // context lives.
    avio_ = AvFormat().avio_alloc_context(buffer, kBufferBytes, 1, this, nullptr, write, nullptr);
    if (buffer == nullptr || avio_ == nullptr) {
      AvUtil().av_free(buffer);
      throw std::runtime_error(name_ + ": out of memory");
    }
    // Nothing can be written over once it went down the pipe.
    avio_->seekable = 0;
  }
  return avio_;
}

bool PipeOutput::Flush() {
  if (avio_ == nullptr) {
    return true;
  }
  AvFormat().avio_flush(avio_);
  return avio_->error >= 0;
}

WrittenFile PipeOutput::Written() {
  return {name_, bytes_, hashed_ ? hash_.Hex() : "", {}};
}

int PipeOutput::WritePacket(void* opaque, const uint8_t* data, int size) {
  return static_cast<PipeOutput*>(opaque)->Put(data, size);
}

int PipeOutput::Put(const uint8_t* data, int size) {
  if (hashed_) {
    hash_.Add({data, static_cast<size_t>(size)});
  }
  int left = size;
  // A pipe may take less than asked: if 4096 of 65536 bytes go, 61440 are left.
  while (left > 0) {
    const ssize_t put = write(fd_, data, static_cast<size_t>(left));
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      reader_gone_ = errno == EPIPE;
      // libavformat keeps this negative code in avio_->error, where Flush finds it.
      return AVERROR(put < 0 ? errno : EIO);
    }
    data += put;
    left -= static_cast<int>(put);
    bytes_ += static_cast<uint64_t>(put);
  }
  return size;
}

}  // namespace quodex::cli::inline media
