// The file family of exports: each writes its trace line first, then works on
// the reader behind the host's handle (1 at once for handle 0 and for a
// handle that names no open reader).
#include <cinttypes>
#include <memory>

#include "catalogue/file_search_zkr.h"
#include "core/result_codes.h"
#include "core/trace.h"
#include "exports/export_guard.h"
#include "exports/live_readers.h"
#include "quodex.h"
#include "reader/rec_file.h"

namespace {

// A handle is the reader's address held in a pointer-sized integer, so PRIdPTR prints it in full
// on 32-bit and 64-bit hosts alike.
void TraceHandle(const char* export_name, ReaderHandle handle) {
  quodex::Trace("%s ........%" PRIdPTR "\r\n", export_name, handle);
}

}  // namespace

extern "C" {

QUODEX_API int32_t QUODEX_CALL QUODEX_FEOpenFile(const char* path, int32_t channel,
                                                 int32_t host_value1, int32_t host_value2,
                                                 int32_t host_value3, ReaderHandle* handle) {
  // Written before the open is tried, so a failed open leaves its line too.
  quodex::Trace("QUODEX_FEOpenFile ........%s\r\n", path);
  return quodex::Guarded(quodex::kFailure, [&] {
    int32_t open_code = 0;
    // The unique_ptr owns the reader until release() below. If AddLiveReader throws, for instance
    // because the set cannot grow, the reader is deleted, Guarded returns kFailure and *handle is
    // left as the host had it.
    std::unique_ptr<quodex::CRecFile> reader(quodex::GetSearchService().OpenFile(
        path, channel, host_value1, host_value2, host_value3, &open_code));
    if (reader == nullptr) {
      // The search service's own code goes to the host unchanged, and *handle is not written.
      return open_code;
    }
    // Registered before the host gets the handle, since the other exports accept a handle only
    // when it is found among the live readers; one missing there would be answered as not open.
    quodex::AddLiveReader(reader.get());
    *handle = reinterpret_cast<ReaderHandle>(reader.release());
    return quodex::kSuccess;
  });
}

// The handle leaves the live set before the reader is deleted, so of two closes racing on one
// handle only one gets a pointer and the other returns kFailure. A call still running on the
// reader is not waited for here, so the host must have ended its other calls on this handle first.
QUODEX_API int32_t QUODEX_CALL QUODEX_FECloseFile(ReaderHandle handle) {
  TraceHandle("QUODEX_FECloseFile", handle);
  return quodex::Guarded(quodex::kFailure, [&] {
    quodex::CRecFile* reader = quodex::TakeLiveReader(handle);
    if (reader == nullptr) {
      return quodex::kFailure;
    }
    delete reader;
    return quodex::kSuccess;
  });
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FEGetWaveFormat(ReaderHandle handle, WaveFormat* format,
                                                      int32_t* audio_block_size,
                                                      int32_t* audio_type, int32_t* audio_param) {
  TraceHandle("QUODEX_FEGetWaveFormat", handle);
  // The reader method is a template argument, so it is fixed at compile time, while the handle and
  // the host's own pointers go on as they came.
  return quodex::GuardedOnReader<&quodex::CRecFile::GetWaveFormat>(handle, format, audio_block_size,
                                                                   audio_type, audio_param);
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FEGetFileInfo(ReaderHandle handle, FileInfo* info) {
  TraceHandle("QUODEX_FEGetFileInfo", handle);
  return quodex::GuardedOnReader<&quodex::CRecFile::GetFileInfo>(handle, info);
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FEGetIOName(ReaderHandle handle, IoNames* names) {
  TraceHandle("QUODEX_FEGetIOName", handle);
  return quodex::GuardedOnReader<&quodex::CRecFile::GetIOName>(handle, names);
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FEGetTerminalInfo(ReaderHandle handle, TerminalInfo* info) {
  TraceHandle("QUODEX_FEGetTerminalInfo", handle);
  return quodex::GuardedOnReader<&quodex::CRecFile::GetTerminalInfo>(handle, info);
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FESeekBegin(ReaderHandle handle) {
  TraceHandle("QUODEX_FESeekBegin", handle);
  return quodex::GuardedOnReader<&quodex::CRecFile::SeekBegin>(handle);
}

// No trace line: it is called for every frame.
QUODEX_API int32_t QUODEX_CALL QUODEX_FEReadFrame(ReaderHandle handle, FrameInfo* info,
                                                  int32_t host_value) {
  return quodex::GuardedOnReader<&quodex::CRecFile::ReadFrame>(handle, info, host_value);
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FESeekIFrame(ReaderHandle handle, uint64_t time) {
  quodex::Trace("QUODEX_FESeekIFrame ........%" PRIdPTR ";%" PRIu64 "\r\n", handle, time);
  // The trailing 0 is SeekIFrame's third argument, which the host cannot set through this export.
  return quodex::GuardedOnReader<&quodex::CRecFile::SeekIFrame>(handle, time, 0);
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FEBackwardIFrame(ReaderHandle handle, int32_t host_value1,
                                                       int32_t host_value2) {
  TraceHandle("QUODEX_FEBackwardIFrame", handle);
  return quodex::GuardedOnReader<&quodex::CRecFile::BackwardIFrame>(handle, host_value1,
                                                                    host_value2);
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FEForwardIFrame(ReaderHandle handle, int32_t host_value1,
                                                      int32_t host_value2) {
  TraceHandle("QUODEX_FEForwardIFrame", handle);
  return quodex::GuardedOnReader<&quodex::CRecFile::ForwardIFrame>(handle, host_value1,
                                                                   host_value2);
}

}  // extern "C"
