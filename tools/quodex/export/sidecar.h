// The JSON sidecar of an export: what was exported from where and how, the
// source files' and the outputs' SHA-256, and the gaps in the range.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "export/export_plan.h"
#include "output/output_file.h"

namespace quodex::cli {

// A store file by path, size and SHA-256.
struct SourceFile {
  std::string path;
  uint64_t bytes = 0;
  std::string sha256;
};

// What a channel's export wrote.
struct ChannelResult {
  PumpCounts counts;  // as read
  uint64_t video = 0;
  uint64_t key_frames = 0;
  uint64_t audio = 0;
  std::vector<GpsPoint> gps;
};

struct SidecarFacts {
  const ExportPlan& plan;
  const ChannelExport& channel;
  const ChannelResult& result;
  SourceFile index;
  std::vector<SourceFile> sources;
  std::vector<WrittenFile> outputs;
};

nlohmann::json SidecarJson(const SidecarFacts& facts);

}  // namespace quodex::cli
