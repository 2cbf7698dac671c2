/*
 * Connects libavformat's AVIOContext to an OutputFile or a MuxerOutput, through callbacks that
 * carry the buffered bytes and seeks there. Each kind has its own open, flush and close, which
 * must not be mixed. Closing does not flush, so bytes still buffered are lost unless the flush
 * function ran first. For an OutputFile the format context's opaque and io_open are taken over
 * too.
 */
#include "media/file_avio.h"

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace quodex::cli::inline media {

namespace {

constexpr int kBufferBytes = 1 << 20;

// Lives on the heap from OpenFileIo to CloseFileIo, shared by the AVIOContext's callbacks and
// OpenAfterSync.
struct FileIo {
  OutputFile* file = nullptr;
  decltype(AVFormatContext::io_open) open = nullptr;  // libavformat's own
};

int WritePacket(void* opaque, uint8_t* bytes, int size) {
  auto* io = static_cast<FileIo*>(opaque);
  const int error = io->file->Put({bytes, static_cast<size_t>(size)});
  // AVERROR takes a positive errno, so a Put result of -28 goes in as 28.
  return error != 0 ? AVERROR(-error) : size;
}

int64_t SeekTo(void* opaque, int64_t offset, int whence) {
  auto* io = static_cast<FileIo*>(opaque);
  // A question for the size must leave the position alone, so it seeks to the end and back; once
  // one step fails, the later ones are skipped and its error is returned.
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
  // A second handle on the same file would miss bytes still in the buffer, so they are flushed
  // before the sync.
  if (context->pb != nullptr) {
    AvFormat().avio_flush(context->pb);
  }
  if (const int error = io->file->Sync(); error != 0) {
    return AVERROR(-error);
  }
  return io->open(context, pb, url, flags, options);
}

int WriteOut(void* opaque, uint8_t* bytes, int size) {
  const int error = static_cast<MuxerOutput*>(opaque)->Write({bytes, static_cast<size_t>(size)});
  // Unlike Put's, this error is passed on unconverted.
  return error != 0 ? error : size;
}

int64_t SeekOut(void* opaque, int64_t offset, int whence) {
  auto* output = static_cast<MuxerOutput*>(opaque);
  return (whence & AVSEEK_SIZE) != 0 ? output->Size()
                                     : output->Seek(offset, whence & ~AVSEEK_FORCE);
}

// An output of kBufferBytes that writes through write and seeks through
// seek; null when out of memory.
AVIOContext* MakeAvio(void* opaque, int (*write)(void*, uint8_t*, int),
                      int64_t (*seek)(void*, int64_t, int)) {
  auto* buffer = static_cast<unsigned char*>(AvUtil().av_malloc(kBufferBytes));
  AVIOContext* pb = buffer == nullptr ? nullptr
                                      : AvFormat().avio_alloc_context(buffer, kBufferBytes, 1,
                                                                      opaque, nullptr, write, seek);
  if (pb == nullptr) {
    // Without a context nothing else owns the buffer; av_free accepts null.
    AvUtil().av_free(buffer);
  }
  return pb;
}

void FreeAvio(AVFormatContext* context) {
  // Freed through the context, since libavformat may have replaced the buffer, and separately,
  // since avio_context_free leaves it. That call also nulls pb.
  AvUtil().av_freep(&context->pb->buffer);
  AvFormat().avio_context_free(&context->pb);
}

}  // namespace

void OpenMuxerIo(AVFormatContext* context, MuxerOutput& output, const std::string& name) {
  context->pb = MakeAvio(&output, WriteOut, SeekOut);
  if (context->pb == nullptr) {
    throw std::runtime_error(name + ": out of memory");
  }
  // Matroska's clusters, each written whole, reach the output as they are
  // rather than copied through the buffer; its small writes still gather in
  // it. (MP4's rewrites of its index are checked against the dry run's by
  // their pieces, which must stay as they were.)
  if (context->oformat != nullptr && std::string_view(context->oformat->name) == "matroska") {
    context->pb->direct = 1;
  }
}

int FlushMuxerIo(AVFormatContext* context) {
  AvFormat().avio_flush(context->pb);
  // avio_flush returns nothing; pb->error also keeps failures from earlier writes.
  return context->pb->error < 0 ? context->pb->error : 0;
}

void CloseMuxerIo(AVFormatContext* context) {
  if (context->pb != nullptr) {
    FreeAvio(context);
  }
}

void OpenFileIo(AVFormatContext* context, OutputFile& file) {
  // io_open is saved here before it is replaced below, so OpenAfterSync can still call it.
  auto* io = new FileIo{&file, context->io_open};
  context->pb = MakeAvio(io, WritePacket, SeekTo);
  if (context->pb == nullptr) {
    delete io;
    throw std::runtime_error(file.final_path() + ": out of memory");
  }
  context->opaque = io;
  context->io_open = OpenAfterSync;
}

int FlushFileIo(AVFormatContext* context) {
  AvFormat().avio_flush(context->pb);
  // A failed write is reported first, and the sync is then not tried.
  if (context->pb->error < 0) {
    return context->pb->error;
  }
  const int error = static_cast<FileIo*>(context->opaque)->file->Sync();
  return error != 0 ? AVERROR(-error) : 0;
}

void CloseFileIo(AVFormatContext* context) {
  // A null pb means that opening failed or closing is already done, so a second call does nothing.
  if (context->pb == nullptr) {
    return;
  }
  delete static_cast<FileIo*>(context->opaque);
  context->opaque = nullptr;
  FreeAvio(context);
}

}  // namespace quodex::cli::inline media
