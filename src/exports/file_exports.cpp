// The file family of exports: each writes its trace line first, then works on
// the reader behind the host's handle (1 at once for handle 0).
#include <cinttypes>

#include "catalogue/file_search_zkr.h"
#include "core/result_codes.h"
#include "core/trace.h"
#include "quodex.h"
#include "reader/rec_file.h"

namespace {

quodex::CRecFile* Reader(ReaderHandle handle) {
  return reinterpret_cast<quodex::CRecFile*>(handle);
}

void TraceHandle(const char* export_name, ReaderHandle handle) {
  quodex::Trace("%s ........%" PRIdPTR "\r\n", export_name, handle);
}

}  // namespace

extern "C" {

QUODEX_API int32_t QUODEX_CALL QUODEX_FEOpenFile(const char* path, int32_t channel,
                                                 int32_t host_value1, int32_t host_value2,
                                                 int32_t host_value3, ReaderHandle* handle) {
  quodex::Trace("QUODEX_FEOpenFile ........%s\r\n", path);
  int32_t open_code = 0;
  quodex::CRecFile* reader = quodex::GetSearchService().OpenFile(
      path, channel, host_value1, host_value2, host_value3, &open_code);
  if (reader == nullptr) {
    return open_code;
  }
  *handle = reinterpret_cast<ReaderHandle>(reader);
  return quodex::kSuccess;
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FECloseFile(ReaderHandle handle) {
  TraceHandle("QUODEX_FECloseFile", handle);
  if (handle == 0) {
    return quodex::kFailure;
  }
  delete Reader(handle);
  return quodex::kSuccess;
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FEGetWaveFormat(ReaderHandle handle, WaveFormat* format,
                                                      int32_t* audio_block_size,
                                                      int32_t* audio_type, int32_t* audio_param) {
  TraceHandle("QUODEX_FEGetWaveFormat", handle);
  if (handle == 0) {
    return quodex::kFailure;
  }
  return Reader(handle)->GetWaveFormat(format, audio_block_size, audio_type, audio_param);
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FEGetFileInfo(ReaderHandle handle, FileInfo* info) {
  TraceHandle("QUODEX_FEGetFileInfo", handle);
  return handle == 0 ? quodex::kFailure : Reader(handle)->GetFileInfo(info);
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FEGetIOName(ReaderHandle handle, IoNames* names) {
  TraceHandle("QUODEX_FEGetIOName", handle);
  return handle == 0 ? quodex::kFailure : Reader(handle)->GetIOName(names);
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FEGetTerminalInfo(ReaderHandle handle, TerminalInfo* info) {
  TraceHandle("QUODEX_FEGetTerminalInfo", handle);
  return handle == 0 ? quodex::kFailure : Reader(handle)->GetTerminalInfo(info);
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FESeekBegin(ReaderHandle handle) {
  TraceHandle("QUODEX_FESeekBegin", handle);
  return handle == 0 ? quodex::kFailure : Reader(handle)->SeekBegin();
}

// No trace line: it is called for every frame.
QUODEX_API int32_t QUODEX_CALL QUODEX_FEReadFrame(ReaderHandle handle, FrameInfo* info,
                                                  int32_t host_value) {
  return handle == 0 ? quodex::kFailure : Reader(handle)->ReadFrame(info, host_value);
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FESeekIFrame(ReaderHandle handle, uint64_t time) {
  quodex::Trace("QUODEX_FESeekIFrame ........%" PRIdPTR ";%" PRIu64 "\r\n", handle, time);
  return handle == 0 ? quodex::kFailure : Reader(handle)->SeekIFrame(time, 0);
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FEBackwardIFrame(ReaderHandle handle, int32_t host_value1,
                                                       int32_t host_value2) {
  TraceHandle("QUODEX_FEBackwardIFrame", handle);
  return handle == 0 ? quodex::kFailure : Reader(handle)->BackwardIFrame(host_value1, host_value2);
}

QUODEX_API int32_t QUODEX_CALL QUODEX_FEForwardIFrame(ReaderHandle handle, int32_t host_value1,
                                                      int32_t host_value2) {
  TraceHandle("QUODEX_FEForwardIFrame", handle);
  return handle == 0 ? quodex::kFailure : Reader(handle)->ForwardIFrame(host_value1, host_value2);
}

}  // extern "C"
