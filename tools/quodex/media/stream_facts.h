// What a writer of a stream is told before its first frame, shared by the
// export's containers and the viewer's media segments.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/library_session.h"

namespace quodex::cli::inline media {

enum class AudioMode { kNone, kPcm, kAac };

struct Chapter {
  int64_t start_us = 0;  // from the output's origin
  int64_t end_us = 0;
  std::string title;
};

// A timed-text cue.
struct Cue {
  int64_t start_us = 0;  // on the output's timeline, from its origin
  int64_t end_us = 0;
  std::string text;
};

// The video as recorded and the audio beside it.
struct StreamFacts {
  std::vector<uint8_t> first_key_frame;  // for its parameter sets
  int width = 0;
  int height = 0;
  bool audio = false;
  WaveInfo wave;
};

// Takes the next bytes of a stream; false once the reader has gone away.
using ByteSink = std::function<bool(const char* data, size_t size)>;

}  // namespace quodex::cli::inline media
