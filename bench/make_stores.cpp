// Writes the benchmark stores with the store builder:
//   playback FOLDER CLIP.h264 PAYLOAD.h264
//     typical frames (channel 0): the clip's H.264 access units at 25 fps
//     with audio and position frames between them, repeated to over 1 GiB;
//     tiny frames (channel 1): frames under 512 bytes, also over 1 GiB.
//     PAYLOAD.h264 receives the typical store's video frames in order.
//   tool FOLDER CLIP.h264 PAYLOAD.h264 MEGABYTES
//     typical frames for the command-line tool: channel 0 with about
//     MEGABYTES of video in files of six 60 s fragments, channel 1 with a
//     quarter of that, both with a key frame a second, audio and positions.
//     PAYLOAD.h264 receives channel 0's video frames in order.
//   tiny FOLDER FILES
//     the tiny-frame channel alone, FILES files of about 250 MB.
//   catalogue FOLDER FILES KEY_FRAMES
//     FILES data files of 100 fragments with KEY_FRAMES key frames each,
//     with sparse trailers and no frame data.
//   fleet OUT VEHICLES DAYS [HOURS_PER_DAY] [SEED] [VIDEO_KBITS]
//     a fleet's cards, OUT/<vehicle>/card-<n>/, and OUT/manifest.json
//     (fleet_stores.cpp); VIDEO_KBITS pads the video to a real card's rate.
//   view FOLDER CLIP.h264 FRAGMENTS
//     a card for the viewer: four channels recording side by side, each
//     FRAGMENTS one-minute fragments of the clip's units back to back, with
//     audio and a position a second along a route.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fleet_stores.h"
#include "store_builder.h"

namespace {

namespace sb = quodex::storebuilder;

constexpr uint32_t kStoreStart = 1614556800;  // 2021-03-01 00:00:00 on the recorder's clock
constexpr uint32_t kFramesPerSecond = 25;
constexpr uint32_t kFrameMicroseconds = 1000000 / kFramesPerSecond;
constexpr int kPlaybackFiles = 5;
constexpr int kTypicalFragmentsPerFile = 6;
constexpr uint32_t kTypicalFragmentSeconds = 60;
constexpr int kTinyFragmentsPerFile = 10;
constexpr uint32_t kTinyFragmentSeconds = 1800;
constexpr int32_t kTinyFirstFileNo = 101;
constexpr int kCatalogueFragmentsPerFile = 100;

using Bytes = std::vector<uint8_t>;

// Splits an Annex B stream at its access unit delimiters (NAL type 9).
std::vector<Bytes> AccessUnits(const Bytes& stream) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 0x1f) == 9) {
      starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
    }
  }
  starts.push_back(stream.size());
  std::vector<Bytes> units;
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[i]),
                       stream.begin() + static_cast<std::ptrdiff_t>(starts[i + 1]));
  }
  return units;
}

Bytes PositionPayload(uint32_t second, float longitude, float latitude) {
  Bytes payload(32, 0);
  payload[4] = static_cast<uint8_t>(40 + second % 50);  // speed
  std::memcpy(&payload[8], &longitude, 4);
  std::memcpy(&payload[12], &latitude, 4);
  return payload;
}

Bytes PositionPayload(uint32_t second) {
  return PositionPayload(second, 113.95f, 22.5432f);
}

// About 15 m a second, bending so that the track is no straight line.
Bytes RoutePayload(uint32_t second) {
  const double t = second % 86400;
  const double longitude = 113.95 + 0.00012 * t + 0.002 * std::sin(t / 300.0);
  const double latitude = 22.5432 + 0.00006 * t;
  return PositionPayload(second, static_cast<float>(longitude), static_cast<float>(latitude));
}

sb::FrameSpec Frame(uint8_t type, uint32_t seconds, uint32_t microseconds, Bytes payload) {
  return {type, kFramesPerSecond, seconds, microseconds, std::move(payload), {}};
}

// One video frame per tick, an audio frame after each and a position frame
// once a second; with key frames, one at the first video frame of each second.
template <typename VideoPayload>
sb::FragmentSpec Fragment(uint32_t start, uint32_t seconds, size_t audio_bytes,
                          VideoPayload video_payload, bool with_key_frames,
                          Bytes (*position)(uint32_t) = PositionPayload) {
  sb::FragmentSpec fragment;
  fragment.start_time = start;
  fragment.end_time = start + seconds;
  const Bytes audio(8 + audio_bytes, 0x55);
  for (uint32_t tick = 0; tick < seconds * kFramesPerSecond; ++tick) {
    const uint32_t second = start + tick / kFramesPerSecond;
    const uint32_t micros = tick % kFramesPerSecond * kFrameMicroseconds;
    if (with_key_frames && tick % kFramesPerSecond == 0) {
      fragment.key_frames.push_back(
          {static_cast<int>(fragment.frames.size()), 0, second, micros / 1000});
    }
    fragment.frames.push_back(Frame(1, second, micros, video_payload(tick)));
    fragment.frames.push_back(Frame(3, second, micros, audio));
    if (tick % kFramesPerSecond == 0) {
      fragment.frames.push_back(Frame(4, second, micros, position(second)));
    }
  }
  return fragment;
}

bool WriteIndex(const std::vector<sb::IndexEntrySpec>& index, const std::string& folder) {
  sb::StoreSpec layout;
  layout.index = index;
  return sb::WriteStore(layout, folder);
}

// Channel 1 of tiny frames, files of ten 30-minute fragments.
bool WriteTinyChannel(const std::string& folder, int files, uint32_t start,
                      std::vector<sb::IndexEntrySpec>& index) {
  for (int f = 0; f < files; ++f) {
    sb::DataFileSpec file;
    file.file_no = kTinyFirstFileNo + f;
    const uint32_t first_start = start;
    for (int j = 0; j < kTinyFragmentsPerFile; ++j, start += kTinyFragmentSeconds) {
      file.fragments.push_back(Fragment(
          start, kTinyFragmentSeconds, 160,
          [](uint32_t tick) { return Bytes(64 + tick * 37 % 416, static_cast<uint8_t>(tick)); },
          false));
    }
    index.push_back({1, file.file_no, first_start, start});
    if (!sb::WriteDataFile(
            file, (std::filesystem::path(folder) / sb::DataFileName(file.file_no)).string())) {
      return false;
    }
  }
  return true;
}

bool WriteTinyStore(const std::string& folder, int files) {
  std::vector<sb::IndexEntrySpec> index;
  return WriteTinyChannel(folder, files, kStoreStart, index) && WriteIndex(index, folder);
}

// One channel of typical frames from file_no on, fragments from start on;
// the frames' payloads are the clip's units in turn, each also given to sink.
// With fragments given, the last file holds what is left of them.
template <typename Sink>
bool WriteTypicalChannel(const std::string& folder, const std::vector<Bytes>& units,
                         uint8_t channel, int32_t first_file, int files, uint32_t start,
                         std::vector<sb::IndexEntrySpec>& index, Sink sink, int fragments = 0,
                         Bytes (*position)(uint32_t) = PositionPayload) {
  size_t next_unit = 0;
  for (int f = 0; f < files; ++f) {
    sb::DataFileSpec file;
    file.file_no = first_file + f;
    const uint32_t first_start = start;
    const int in_file =
        fragments > 0 ? std::min(kTypicalFragmentsPerFile, fragments - f * kTypicalFragmentsPerFile)
                      : kTypicalFragmentsPerFile;
    for (int j = 0; j < in_file; ++j, start += kTypicalFragmentSeconds) {
      file.fragments.push_back(Fragment(
          start, kTypicalFragmentSeconds, 320,
          [&](uint32_t) {
            const Bytes& unit = units[next_unit++ % units.size()];
            sink(unit);
            return unit;
          },
          true, position));
    }
    index.push_back({channel, file.file_no, first_start, start});
    if (!sb::WriteDataFile(
            file, (std::filesystem::path(folder) / sb::DataFileName(file.file_no)).string())) {
      return false;
    }
  }
  return true;
}

// The clip's access units, or none (said on stderr).
std::vector<Bytes> ClipUnits(const std::string& clip_path) {
  std::ifstream clip_file(clip_path, std::ios::binary);
  const Bytes clip((std::istreambuf_iterator<char>(clip_file)), std::istreambuf_iterator<char>());
  std::vector<Bytes> units = AccessUnits(clip);
  if (units.empty()) {
    std::fprintf(stderr, "no access units in %s\n", clip_path.c_str());
  }
  return units;
}

// Writes each unit it is given to payload_path.
class PayloadFile {
 public:
  explicit PayloadFile(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {}
  void operator()(const Bytes& unit) {
    out_.write(reinterpret_cast<const char*>(unit.data()),
               static_cast<std::streamsize>(unit.size()));
  }
  bool good() const { return out_.good(); }

 private:
  std::ofstream out_;
};

bool WritePlayback(const std::string& folder, const std::string& clip_path,
                   const std::string& payload_path) {
  const std::vector<Bytes> units = ClipUnits(clip_path);
  PayloadFile payload(payload_path);
  std::vector<sb::IndexEntrySpec> index;
  return !units.empty() &&
         WriteTypicalChannel(folder, units, 0, 1, kPlaybackFiles, kStoreStart, index,
                             std::ref(payload)) &&
         WriteTinyChannel(folder, kPlaybackFiles, kStoreStart + 86400, index) && payload.good() &&
         WriteIndex(index, folder);
}

// Channel 0 gets files enough for about megabytes of video, channel 1 a
// quarter of them.
bool WriteToolStore(const std::string& folder, const std::string& clip_path,
                    const std::string& payload_path, int megabytes) {
  const std::vector<Bytes> units = ClipUnits(clip_path);
  if (units.empty() || megabytes <= 0) {
    return false;
  }
  size_t clip_bytes = 0;
  for (const Bytes& unit : units) {
    clip_bytes += unit.size();
  }
  const double file_bytes = static_cast<double>(clip_bytes) / static_cast<double>(units.size()) *
                            kFramesPerSecond * kTypicalFragmentSeconds * kTypicalFragmentsPerFile;
  const int files = std::max(1, static_cast<int>(megabytes * 1e6 / file_bytes + 0.5));
  PayloadFile payload(payload_path);
  std::vector<sb::IndexEntrySpec> index;
  return WriteTypicalChannel(folder, units, 0, 1, files, kStoreStart, index, std::ref(payload)) &&
         WriteTypicalChannel(folder, units, 1, 1 + files, std::max(1, files / 4), kStoreStart,
                             index, [](const Bytes&) {}) &&
         payload.good() && WriteIndex(index, folder);
}

// Four channels from 08:00 on the recorder's clock, as one day's driving.
bool WriteViewStore(const std::string& folder, const std::string& clip_path, int fragments) {
  const std::vector<Bytes> units = ClipUnits(clip_path);
  if (units.empty() || fragments <= 0) {
    return false;
  }
  const int files = (fragments + kTypicalFragmentsPerFile - 1) / kTypicalFragmentsPerFile;
  std::vector<sb::IndexEntrySpec> index;
  for (uint8_t channel = 0; channel < 4; ++channel) {
    if (!WriteTypicalChannel(
            folder, units, channel, 1 + channel * files, files, kStoreStart + 8 * 3600, index,
            [](const Bytes&) {}, fragments, RoutePayload)) {
      return false;
    }
  }
  return WriteIndex(index, folder);
}

// Start times interleave across the files, as channels recorded side by side
// do, so that ordering has real work.
bool WriteCatalogue(const std::string& folder, int files, int key_frames) {
  std::vector<sb::IndexEntrySpec> index;
  sb::WriteOptions sparse;
  sparse.sparse_trailer = true;
  for (int f = 0; f < files; ++f) {
    sb::DataFileSpec file;
    file.file_no = f + 1;
    for (int j = 0; j < kCatalogueFragmentsPerFile; ++j) {
      sb::FragmentSpec fragment;
      fragment.start_time = kStoreStart + static_cast<uint32_t>(j * files + f) * 60;
      fragment.end_time = fragment.start_time + 60;
      for (int k = 0; k < key_frames; ++k) {
        fragment.key_frames.push_back({-1, static_cast<uint32_t>(k * 4096),
                                       fragment.start_time + static_cast<uint32_t>(k), 0});
      }
      file.fragments.push_back(std::move(fragment));
    }
    // The index gives each file the span of its fragments, as recorders do.
    index.push_back({static_cast<uint8_t>(f % 4), file.file_no, file.fragments.front().start_time,
                     file.fragments.back().end_time});
    const std::string path =
        (std::filesystem::path(folder) / sb::DataFileName(file.file_no)).string();
    if (!sb::WriteDataFile(file, path, sparse)) {
      return false;
    }
  }
  return WriteIndex(index, folder);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  bool written = false;
  if (command == "playback" && argc == 5) {
    std::filesystem::create_directories(argv[2]);
    written = WritePlayback(argv[2], argv[3], argv[4]);
  } else if (command == "tool" && argc == 6) {
    std::filesystem::create_directories(argv[2]);
    written = WriteToolStore(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  } else if (command == "tiny" && argc == 4) {
    std::filesystem::create_directories(argv[2]);
    written = WriteTinyStore(argv[2], std::atoi(argv[3]));
  } else if (command == "catalogue" && argc == 5) {
    std::filesystem::create_directories(argv[2]);
    written = WriteCatalogue(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  } else if (command == "fleet" && argc >= 5 && argc <= 8) {
    quodex::bench::FleetShape shape;
    shape.vehicles = std::atoi(argv[3]);
    shape.days = std::atoi(argv[4]);
    shape.hours_per_day = argc > 5 ? std::atof(argv[5]) : shape.hours_per_day;
    shape.seed = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : shape.seed;
    shape.video_kbits = argc > 7 ? std::atoi(argv[7]) : shape.video_kbits;
    written = quodex::bench::WriteFleet(argv[2], shape);
  } else if (command == "view" && argc == 5) {
    std::filesystem::create_directories(argv[2]);
    written = WriteViewStore(argv[2], argv[3], std::atoi(argv[4]));
  } else {
    std::fprintf(stderr,
                 "usage: %s playback FOLDER CLIP.h264 PAYLOAD.h264\n"
                 "       %s tool FOLDER CLIP.h264 PAYLOAD.h264 MEGABYTES\n"
                 "       %s tiny FOLDER FILES\n"
                 "       %s catalogue FOLDER FILES KEY_FRAMES\n"
                 "       %s fleet OUT VEHICLES DAYS [HOURS_PER_DAY] [SEED] [VIDEO_KBITS]\n"

                 "       %s view FOLDER CLIP.h264 FRAGMENTS\n",
                 argv[0], argv[0], argv[0], argv[0], argv[0], argv[0]);
    return 2;
  }
  if (!written) {
    std::fprintf(stderr, "cannot write the store in %s\n", argv[2]);
    return 1;
  }
  return 0;
}
