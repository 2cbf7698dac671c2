// The JSON sidecar of an export: what was exported from where and how, the
// source files' and the outputs' SHA-256, and the gaps in the range.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "export/export_plan.h"
#include "media/mosaic.h"
#include "output/file_hashes.h"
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

// What each channel wrote: its video, and the cues beside it.
using WrittenFiles = std::vector<std::vector<WrittenFile>>;

// Every store file the plan reads, queued for hashing while the frames are
// copied, through the session's open files.
void StartHashing(const ExportPlan& plan, FileHashes& hashes);

// For an export from the fleet archive, throws unless the file at path (of
// the archived card) still has the SHA-256 its catalogue recorded at ingest.
void CheckArchived(const ExportPlan& plan, const std::string& path, const std::string& sha256);
// Every store file the plan reads hashed and checked so, for an export
// that writes no sidecar.
void CheckArchivedSources(const ExportPlan& plan, ProgressMode mode);

struct Sidecar {
  OutputName name;
  nlohmann::json json;
};

// The sidecar of each channel that has one, once every output is written and
// its hash taken: with one file or a mosaic, the first channel's names every
// output and each track's own facts.
std::vector<Sidecar> Sidecars(const ExportPlan& plan, const std::vector<ChannelResult>& results,
                              const WrittenFiles& written, const std::optional<WrittenFile>& gps,
                              FileHashes& hashes, const std::optional<MosaicFacts>& mosaic);

}  // namespace quodex::cli
