// What an export writes, told by the output's file name.
#pragma once

#include <string>

namespace quodex::cli::inline output {

enum class OutputKind { kMatroska, kMp4, kMov, kMpegTs, kRawH264, kWav };

// By the extension, in any case; throws UsageError for any other.
OutputKind OutputKindOf(const std::string& path);
// "-": the container goes to standard output.
bool IsStandardOutput(const std::string& path);
// The container of a stream to standard output, by --format (mkv, ts).
OutputKind StreamKindOf(const std::string& format);
// libavformat's name of the container.
const char* MuxerName(OutputKind kind);
// Streams without time stamps.
bool IsRaw(OutputKind kind);
// NAME-chN.EXT: one output per channel when several are exported.
std::string ChannelOutputName(const std::string& output, int channel);

// An output's final name and the pattern of the temporary file it is written
// to first: hidden, in the same folder (so that the rename stays within one
// file system), and with the same extension for writers that go by it.
struct OutputName {
  std::string path;
  std::string temp;  // the Xs become a unique part when the file is made
};
OutputName NameOutput(const std::string& path);

}  // namespace quodex::cli::inline output
