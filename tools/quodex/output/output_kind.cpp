/*
 * Turns what was given for an output, a file name or a stream format, into an OutputKind, and
 * composes further file names from an output path. The functions share no state and leave the disk
 * alone. Text that matches no known format ends in a UsageError, so callers never get a fallback
 * kind for a mistyped name.
 */
#include "output/output_kind.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "usage_error.h"

namespace quodex::cli::inline output {

namespace {

std::string LowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // signed char holds for non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return ext;
}

}  // namespace

OutputKind OutputKindOf(const std::string& path) {
  // A bare ".mkv" counts as a name without an extension, so it ends at the throw below.
  const std::string ext = LowerExtension(path);
  if (ext == ".mkv") {
    return OutputKind::kMatroska;
  }
  if (ext == ".mp4") {
    return OutputKind::kMp4;
  }
  if (ext == ".mov") {
    return OutputKind::kMov;
  }
  if (ext == ".ts") {
    return OutputKind::kMpegTs;
  }
  if (ext == ".h264" || ext == ".264") {
    return OutputKind::kRawH264;
  }
  if (ext == ".wav") {
    return OutputKind::kWav;
  }
  throw UsageError(path + ": the output's extension picks the format: .mkv, .mp4, .mov, " +
                   ".ts, .h264 or .wav");
}

bool IsStandardOutput(const std::string& path) {
  return path == "-";
}

OutputKind StreamKindOf(const std::string& format) {
  // No format means Matroska. The match is exact: "MKV" is refused, though OutputKindOf accepts
  // ".MKV".
  if (format.empty() || format == "mkv") {
    return OutputKind::kMatroska;
  }
  if (format == "ts") {
    return OutputKind::kMpegTs;
  }
  throw UsageError("--format " + format + ": standard output takes mkv or ts");
}

const char* MuxerName(OutputKind kind) {
  switch (kind) {
    case OutputKind::kMp4:
      return "mp4";
    case OutputKind::kMov:
      return "mov";
    case OutputKind::kMpegTs:
      return "mpegts";
    // The raw kinds land here too; IsRaw tells them apart.
    default:
      return "matroska";
  }
}

bool IsRaw(OutputKind kind) {
  return kind == OutputKind::kRawH264 || kind == OutputKind::kWav;
}

std::string ChannelOutputName(const std::string& output, int channel) {
  const std::filesystem::path path(output);
  // Channel 2 of "out/a.b.mp4" gives "out/a.b-ch2.mp4": only the last extension is split off.
  return (path.parent_path() /
          (path.stem().string() + "-ch" + std::to_string(channel) + path.extension().string()))
      .string();
}

OutputName NameOutput(const std::string& path) {
  const std::filesystem::path name(path);
  // "out/a.mp4" gives "out/.a.mp4.quodex-XXXXXX.mp4"; the Xs are not last, so whoever fills them
  // in must allow for the suffix.
  return {path, (name.parent_path() /
                 ("." + name.filename().string() + ".quodex-XXXXXX" + name.extension().string()))
                    .string()};
}

}  // namespace quodex::cli::inline output
