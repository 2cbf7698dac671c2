// The footage in a data file that no trailer lists (the fragment a power cut
// left uncounted, every frame of a file whose trailer is lost or which was
// cut short), found by scanning the frames outside the listed fragments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/frame_scan.h"
#include "format/store_formats.h"
#include "store/store_layout.h"

namespace quodex::cli::inline store {

// listed: the fragment records a reader would use; their frames and
// key-frame indexes, and the trailer region when it holds them, are not
// scanned.
std::vector<RecoveredFragment> FindUnlistedFootage(const StoreFile& file,
                                                   const std::vector<FragmentRecord>& listed);

// Where a data file's frames must end: its trailer region lies after them.
uint64_t FramesEnd(uint64_t file_size);

// Whether the file's last MiB is its trailer rather than frames: it holds a
// fragment table one of whose fragments lies wholly before it.
bool HasRealTrailer(uint64_t file_size, const std::vector<FragmentRecord>& listed);

// "250 frames, 0:00:10 from 2021-01-26T09:05:00+00:00 to 2021-01-26T09:05:10+00:00".
std::string FootageText(const RecoveredFragment& fragment);

}  // namespace quodex::cli::inline store
