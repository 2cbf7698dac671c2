/*
 * Finds frames that the given fragment records leave uncovered, and puts a find into words.
 * FindUnlistedFootage turns each plausible record into byte ranges to leave out, adds the trailer
 * region once HasRealTrailer accepts it, and hands the rest to ScanForFrames with a reader and a
 * key-frame test. FootageText words one result and depends on the zone state kept behind
 * ReadingInstant.
 */
#include "store/unlisted_footage.h"

#include <algorithm>

#include "h264.h"
#include "times.h"

namespace quodex::cli::inline store {

namespace {

// A record whose frames run into the trailer region is not the file's (a cut
// copy's frames read as a table).
bool Inside(const FragmentRecord& record, uint64_t file_size) {
  return record.data_start < record.data_end && record.data_end <= FramesEnd(file_size);
}

}  // namespace

uint64_t FramesEnd(uint64_t file_size) {
  // A file shorter than the region keeps its whole size, since the unsigned subtraction would
  // wrap.
  return file_size >= kTrailerRegionSize ? file_size - kTrailerRegionSize : file_size;
}

bool HasRealTrailer(uint64_t file_size, const std::vector<FragmentRecord>& listed) {
  if (file_size < kTrailerRegionSize) {
    return false;
  }
  // One plausible record is enough; an empty list gives false, and the last bytes are then scanned
  // like any others.
  return std::any_of(listed.begin(), listed.end(), [&](const FragmentRecord& record) {
    return record.HasAscendingTimes() && Inside(record, file_size);
  });
}

std::vector<RecoveredFragment> FindUnlistedFootage(const StoreFile& file,
                                                   const std::vector<FragmentRecord>& listed) {
  ScanOptions options;
  options.file_size = file.size();
  for (const FragmentRecord& record : listed) {
    // A record that fails either test excludes nothing, so its bytes stay in the scan.
    if (!record.HasAscendingTimes() || !Inside(record, file.size())) {
      continue;
    }
    options.excluded.push_back({record.data_start, record.data_end});
    // Inside checks the frames only, so the index range is tested for emptiness and cut at the
    // file's end here.
    if (record.index_start < record.index_end) {
      options.excluded.push_back(
          {record.index_start, std::min<uint64_t>(record.index_end, file.size())});
    }
    options.listed_until = std::max(options.listed_until, record.end_time);
  }
  if (HasRealTrailer(file.size(), listed)) {
    options.excluded.push_back({file.size() - kTrailerRegionSize, file.size()});
  }
  options.is_key_frame = [](std::span<const uint8_t> payload) { return h264::IsKeyFrame(payload); };
  return ScanForFrames(
      [&file](uint64_t offset, std::span<uint8_t> out) { return file.ReadInto(offset, out); },
      options);
}

std::string FootageText(const RecoveredFragment& fragment) {
  const int32_t bias = HostStoreClockBias();
  const uint32_t seconds = fragment.end_time - fragment.start_time;
  // One span: its end is its start's instant and the time recorded.
  const int64_t start = ReadingInstant(int64_t{static_cast<uint32_t>(fragment.start_time -
                                                                     static_cast<uint32_t>(bias))} *
                                       1000000)
                            .utc_us;
  // ReadingInstant added the bias back, so the start is the recorded reading in the chosen zone.
  return std::to_string(fragment.frames) + " frames, " + Duration(seconds) + " from " +
         LocalText(start) + " to " + LocalText(start + int64_t{seconds} * 1000000);
}

}  // namespace quodex::cli::inline store
