// Steps for the file-family exports. The reader handle of the last
// successful QUODEX_FEOpenFile is used wherever a step names no handle; a
// step may name a handle by its number instead, or "closed" for the one
// closed last.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/steps.h"

namespace quodex::host {

namespace {

// Works bit by bit, without a table, using the reflected CRC-32 polynomial, a start value of all
// ones and a final inversion. The start value and the inversion cancel out for empty input, so a
// frame with no delivered bytes prints as 00000000.
uint32_t Crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      // Zero minus the low bit gives a mask of all ones when that bit is set and of zeros when it
      // is not, so the polynomial is mixed in only for a set bit, without a branch.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// A missing argument falls back to the current reader, which is 0 after CloseFile has closed it.
// Base 0 lets a scenario write the number as decimal or as 0x hex, and stoll reads it in 64 bits
// before the cast, so a value above 2147483647 still parses.
ReaderHandle Handle(const Context& context, const Arguments& args, size_t i) {
  if (i >= args.size()) {
    return context.reader;
  }
  return args[i] == "closed" ? context.closed
                             : static_cast<ReaderHandle>(std::stoll(args[i], nullptr, 0));
}

// Builds the step for an export that takes a handle and nothing else. The lambda keeps the bare
// name pointer, so the name must outlive the table; the rows in FileCallSteps pass string
// literals.
template <typename Function>
CallStep HandleOnly(const char* name) {
  return [name](Context& context, const Arguments& args) {
    auto* call = Export<Function>(context, name);
    Report(context, name, call(Handle(context, args, 0)));
    return true;
  };
}

bool OpenFile(Context& context, const Arguments& args) {
  auto* call = Export<decltype(QUODEX_FEOpenFile)>(context, "QUODEX_FEOpenFile");
  ReaderHandle handle = 0;
  // The string returned by Text lives until the end of this full expression, so its c_str() stays
  // valid for the duration of the call but must not be kept after it.
  const int32_t result = call(Text(args, 0).c_str(), Number(args, 1), Number(args, 2),
                              Number(args, 3), Number(args, 4), &handle);
  // A failed open leaves the previous reader current, so later steps without a handle go on using
  // that one. After a second successful open, the earlier handle can be reached only by its
  // number.
  if (result == 0) {
    context.reader = handle;
  }
  Report(context, "QUODEX_FEOpenFile", result);
  return true;
}

// The handle is resolved once, before the call, because context.reader is cleared further down and
// the same value is needed for the comparison.
bool CloseFile(Context& context, const Arguments& args) {
  auto* call = Export<decltype(QUODEX_FECloseFile)>(context, "QUODEX_FECloseFile");
  const ReaderHandle handle = Handle(context, args, 0);
  Report(context, "QUODEX_FECloseFile", call(handle));
  // The result of the call plays no part here. Closing some other handle by number leaves both the
  // reader and "closed" as they were, and the test for 0 keeps a close without a reader from
  // overwriting the remembered handle.
  if (handle == context.reader && handle != 0) {
    context.closed = handle;
    context.reader = 0;
  }
  return true;
}

bool ReadFrame(Context& context, const Arguments& args) {
  auto* call = Export<decltype(QUODEX_FEReadFrame)>(context, "QUODEX_FEReadFrame");
  alignas(8) FrameInfo info{};
  // A value other than zero, so the transcript tells a size of 0 written by the library from a
  // field it left alone.
  info.audioSize = -1;
  const int32_t result = call(Handle(context, args, 0), &info, Number(args, 1));
  std::string line = "QUODEX_FEReadFrame -> " + std::to_string(result);
  if (result == 0) {
    const uint64_t pts = info.pts;
    // The checksum covers exactly deliveredSize bytes, which lets transcripts compare the payload
    // without printing it. info.data is read only after a result of 0.
    line += " kind=" + std::to_string(info.kind) + " pts=" + std::to_string(pts) +
            " dataSize=" + std::to_string(info.dataSize) +
            " deliveredSize=" + std::to_string(info.deliveredSize) +
            " audioSize=" + std::to_string(info.audioSize) +
            " crc=" + Hex(Crc32(info.data, static_cast<size_t>(info.deliveredSize)));
  } else {
    line += " deliveredSize=" + std::to_string(info.deliveredSize);
  }
  context.transcript.Result(line);
  return true;
}

// The fields are printed whatever the result. Because info starts zeroed, a refused call gives a
// repeatable line that also shows whether the library wrote to the block.
bool GetFileInfo(Context& context, const Arguments& args) {
  auto* call = Export<decltype(QUODEX_FEGetFileInfo)>(context, "QUODEX_FEGetFileInfo");
  FileInfo info{};
  const int32_t result = call(Handle(context, args, 0), &info);
  const uint64_t start_pts = info.startPts;
  const uint64_t end_pts = info.endPts;
  context.transcript.Result(
      "QUODEX_FEGetFileInfo -> " + std::to_string(result) + " start=" + TimeText(info.startTime) +
      " durationMs=" + std::to_string(info.durationMs) +
      " channel=" + std::to_string(info.channel) + " reserved=" + std::to_string(info.reserved) +
      " startPts=" + std::to_string(start_pts) + " endPts=" + std::to_string(end_pts) +
      " frameRate=" + std::to_string(info.frameRate));
  return true;
}

// All four outputs start at zero and are printed even after a failure, so the line never depends
// on uninitialized memory.
bool GetWaveFormat(Context& context, const Arguments& args) {
  auto* call = Export<decltype(QUODEX_FEGetWaveFormat)>(context, "QUODEX_FEGetWaveFormat");
  WaveFormat format{};
  int32_t block_size = 0;
  int32_t type = 0;
  int32_t param = 0;
  const int32_t result = call(Handle(context, args, 0), &format, &block_size, &type, &param);
  context.transcript.Result(
      "QUODEX_FEGetWaveFormat -> " + std::to_string(result) + " tag=" +
      std::to_string(format.wFormatTag) + " channels=" + std::to_string(format.nChannels) +
      " rate=" + std::to_string(format.nSamplesPerSec) + " bytesPerSec=" +
      std::to_string(format.nAvgBytesPerSec) + " align=" + std::to_string(format.nBlockAlign) +
      " bits=" + std::to_string(format.wBitsPerSample) +
      " cbSize=" + std::to_string(format.cbSize) + " blockSize=" + std::to_string(block_size) +
      " type=" + std::to_string(type) + " param=" + std::to_string(param));
  return true;
}

// The terminal information and the input/output names: the result and
// whether the block came back all zero.
template <typename Function, typename Block>
CallStep CopyOut(const char* name) {
  return [name](Context& context, const Arguments& args) {
    auto* call = Export<Function>(context, name);
    Block block;
    // The block is filled with a nonzero pattern first, so " zero" appears only if the library
    // cleared every byte, padding included. A call that returns without touching the block, or
    // clears just part of it, prints " NOT-ZERO".
    std::memset(&block, 0xA5, sizeof block);
    const int32_t result = call(Handle(context, args, 0), &block);
    context.transcript.Result(std::string(name) + " -> " + std::to_string(result) +
                              (AllZero(&block, sizeof block) ? " zero" : " NOT-ZERO"));
    return true;
  };
}

// Here the time comes first and the handle second, unlike the other steps. The time goes through
// stoull rather than Number, which would cut a value such as 1614600000000000 down to 32 bits.
bool SeekIFrame(Context& context, const Arguments& args) {
  auto* call = Export<decltype(QUODEX_FESeekIFrame)>(context, "QUODEX_FESeekIFrame");
  const uint64_t time = std::stoull(Text(args, 0), nullptr, 0);
  Report(context, "QUODEX_FESeekIFrame", call(Handle(context, args, 1), time));
  return true;
}

// The two parameters after the handle are fixed at 0; a scenario cannot vary them.
template <typename Function>
CallStep KeyFrameStep(const char* name) {
  return [name](Context& context, const Arguments& args) {
    auto* call = Export<Function>(context, name);
    Report(context, name, call(Handle(context, args, 0), 0, 0));
    return true;
  };
}

// Replaces the digits behind key in line with a placeholder, unless they are
// the -1 of a time not yet known.
void ScrubNumber(std::string& line, const std::string& key, const std::string& placeholder) {
  // Only the first occurrence of key is treated, and a line without it stays as it is. With key
  // "cur_time=", the text "cur_time=1614600000" becomes "cur_time=${NOW}".
  const size_t at = line.find(key);
  if (at == std::string::npos) {
    return;
  }
  const size_t start = at + key.size();
  size_t end = start;
  // A handle above 2 GiB prints negative.
  if (end < line.size() && line[end] == '-') {
    ++end;
  }
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') {
    ++end;
  }
  // The comparison spans the whole run, sign included, so -1 is kept while -12 is replaced.
  if (line.compare(start, end - start, "-1") != 0) {
    line.replace(start, end - start, placeholder);
  }
}

}  // namespace

// The table is built on the first call and shared from then on. StepCall looks a name up here
// before it turns to the general table.
const CallStepTable& FileCallSteps() {
  static const CallStepTable steps = {
      {"QUODEX_FEOpenFile", &OpenFile},
      {"QUODEX_FECloseFile", &CloseFile},
      {"QUODEX_FEReadFrame", &ReadFrame},
      {"QUODEX_FEGetFileInfo", &GetFileInfo},
      {"QUODEX_FEGetWaveFormat", &GetWaveFormat},
      {"QUODEX_FEGetTerminalInfo",
       CopyOut<decltype(QUODEX_FEGetTerminalInfo), TerminalInfo>("QUODEX_FEGetTerminalInfo")},
      {"QUODEX_FEGetIOName", CopyOut<decltype(QUODEX_FEGetIOName), IoNames>("QUODEX_FEGetIOName")},
      {"QUODEX_FESeekBegin", HandleOnly<decltype(QUODEX_FESeekBegin)>("QUODEX_FESeekBegin")},
      {"QUODEX_FESeekIFrame", &SeekIFrame},
      {"QUODEX_FEBackwardIFrame",
       KeyFrameStep<decltype(QUODEX_FEBackwardIFrame)>("QUODEX_FEBackwardIFrame")},
      {"QUODEX_FEForwardIFrame",
       KeyFrameStep<decltype(QUODEX_FEForwardIFrame)>("QUODEX_FEForwardIFrame")},
  };
  return steps;
}

// The trace lines are scrubbed where they are printed, which on Windows is
// the debugging parent, so this goes by the text alone: a file export's line
// that names a nonzero handle.
std::string ScrubRunValues(const std::string& line) {
  std::string scrubbed = line;
  const std::string dots = " ........";
  const size_t at = scrubbed.find(dots);
  if (scrubbed.rfind("QUODEX_FE", 0) == 0 && at != std::string::npos) {
    const size_t digits = at + dots.size();
    size_t end = digits;
    // A minus sign counts only in the first position, so the run ends at a later one.
    while (end < scrubbed.size() && (std::isdigit(static_cast<unsigned char>(scrubbed[end])) ||
                                     (end == digits && scrubbed[end] == '-'))) {
      ++end;
    }
    // A handle of 0 is the same in each run and stays visible, so a call made without an open
    // reader can still be told from one with a real handle.
    if (end > digits && scrubbed.compare(digits, end - digits, "0") != 0) {
      scrubbed.replace(digits, end - digits, "${HANDLE}");
    }
  }
  // This applies to lines of any origin: "[handle] 52 not open" becomes "[handle] ${HANDLE} not
  // open". A 0 is replaced here as well, since ScrubNumber spares only -1.
  ScrubNumber(scrubbed, "[handle] ", "${HANDLE}");
  ScrubNumber(scrubbed, "cur_time=", "${NOW}");
  ScrubNumber(scrubbed, "next_read_time=", "${LATER}");
  return scrubbed;
}

}  // namespace quodex::host
