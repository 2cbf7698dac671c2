// libavformat's output into an OutputFile: written behind the muxer in large
// blocks on a thread of its own, and seekable, so that the container comes
// out byte for byte as through a plain file.
#pragma once

#include <string>

#include "media/av_library.h"
#include "media/in_order_io.h"
#include "output/output_file.h"

namespace quodex::cli::inline media {

// Gives context its output through file; throws naming the file when out of
// memory. Files the muxer opens itself (MP4's second pass, reading the file
// back) see everything written before.
void OpenFileIo(AVFormatContext* context, OutputFile& file);
// Flushes what the muxer holds into the file; -errno of a failed write, or 0.
int FlushFileIo(AVFormatContext* context);
// Frees the context's output (no flush).
void CloseFileIo(AVFormatContext* context);

// Gives context its output through output, which outlives it; throws
// naming name when out of memory. Flushed and freed as above.
void OpenMuxerIo(AVFormatContext* context, MuxerOutput& output, const std::string& name);
int FlushMuxerIo(AVFormatContext* context);
void CloseMuxerIo(AVFormatContext* context);

}  // namespace quodex::cli::inline media
