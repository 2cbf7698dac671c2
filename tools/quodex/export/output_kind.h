// What an export writes, told by the output's file name.
#pragma once

#include <string>

namespace quodex::cli {

enum class OutputKind { kMatroska, kMp4, kMov, kRawH264, kWav };

// By the extension, in any case; throws UsageError for any other.
OutputKind OutputKindOf(const std::string& path);
// libavformat's name of the container.
const char* MuxerName(OutputKind kind);
// Streams without time stamps.
bool IsRaw(OutputKind kind);
// NAME-chN.EXT: one output per channel when several are exported.
std::string ChannelOutputName(const std::string& output, int channel);

}  // namespace quodex::cli
