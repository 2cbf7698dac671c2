#include "media/file_avio.h"

#include <cstdio>
#include <stdexcept>

namespace quodex::cli::inline media {

namespace {

constexpr int kBufferBytes = 1 << 20;

struct FileIo {
  OutputFile* file = nullptr;
  decltype(AVFormatContext::io_open) open = nullptr;  // libavformat's own
};

int WritePacket(void* opaque, uint8_t* bytes, int size) {
  auto* io = static_cast<FileIo*>(opaque);
  const int error = io->file->Put({bytes, static_cast<size_t>(size)});
  return error != 0 ? AVERROR(-error) : size;
}

int64_t SeekTo(void* opaque, int64_t offset, int whence) {
  auto* io = static_cast<FileIo*>(opaque);
  if ((whence & AVSEEK_SIZE) != 0) {
    const int64_t here = io->file->Seek(0, SEEK_CUR);
    const int64_t size = here < 0 ? here : io->file->Seek(0, SEEK_END);
    const int64_t back = size < 0 ? size : io->file->Seek(here, SEEK_SET);
    return back < 0 ? AVERROR(static_cast<int>(-back)) : size;
  }
  const int64_t at = io->file->Seek(offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(static_cast<int>(-at)) : at;
}

int OpenAfterSync(AVFormatContext* context, AVIOContext** pb, const char* url, int flags,
                  AVDictionary** options) {
  auto* io = static_cast<FileIo*>(context->opaque);
  if (context->pb != nullptr) {
    AvFormat().avio_flush(context->pb);
  }
  if (const int error = io->file->Sync(); error != 0) {
    return AVERROR(-error);
  }
  return io->open(context, pb, url, flags, options);
}

}  // namespace

void OpenFileIo(AVFormatContext* context, OutputFile& file) {
  auto* io = new FileIo{&file, context->io_open};
  auto* buffer = static_cast<unsigned char*>(AvUtil().av_malloc(kBufferBytes));
  context->pb = buffer == nullptr ? nullptr
                                  : AvFormat().avio_alloc_context(buffer, kBufferBytes, 1, io,
                                                                  nullptr, WritePacket, SeekTo);
  if (context->pb == nullptr) {
    AvUtil().av_free(buffer);
    delete io;
    throw std::runtime_error(file.final_path() + ": out of memory");
  }
  context->opaque = io;
  context->io_open = OpenAfterSync;
}

int FlushFileIo(AVFormatContext* context) {
  AvFormat().avio_flush(context->pb);
  if (context->pb->error < 0) {
    return context->pb->error;
  }
  const int error = static_cast<FileIo*>(context->opaque)->file->Sync();
  return error != 0 ? AVERROR(-error) : 0;
}

void CloseFileIo(AVFormatContext* context) {
  if (context->pb == nullptr) {
    return;
  }
  delete static_cast<FileIo*>(context->opaque);
  context->opaque = nullptr;
  AvUtil().av_freep(&context->pb->buffer);
  AvFormat().avio_context_free(&context->pb);
}

}  // namespace quodex::cli::inline media
