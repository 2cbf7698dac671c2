// What an export writes: per channel the fragments, the range and the output
// file, and the container chosen by the output's extension.
#pragma once

#include <string>
#include <vector>

#include "export/av_muxer.h"
#include "export/frame_pump.h"
#include "fragment_select.h"

namespace quodex::cli {

enum class OutputKind { kMatroska, kMp4, kMov, kRawH264, kWav };

struct ExportRequest {
  std::string root;
  FragmentQuery query;
  std::string from;
  std::string to;
  std::string output;
  std::string gps;
  std::string audio = "auto";  // auto, aac, none
  bool force = false;
};

struct ChannelExport {
  ChannelPlan plan;
  std::string output;
  uint64_t start_pts = 0;  // of the key frame the channel starts at
};

OutputKind OutputKindOf(const std::string& path);
const char* MuxerName(OutputKind kind);

// Throws std::runtime_error when the request names nothing to export.
std::vector<ChannelExport> PlanExport(const std::vector<FragmentEntry>& all,
                                      const ExportRequest& request);

// What becomes of the audio; refuses PCM in MP4 unless the request says
// what to do with it.
AudioMode AudioModeFor(const ExportRequest& request, OutputKind kind);

}  // namespace quodex::cli
