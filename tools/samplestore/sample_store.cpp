// Makes the sample store: two channels over two days, each fragment's video
// an H.264 stream that ffmpeg encoded (one access unit per frame, a key frame
// every second), PCM audio from a tone and a GPS track along a drive.
//
//   quodex-sample-store SOURCES STORE
//
// SOURCES holds fragment-0.h264 ... fragment-7.h264 and tone.s16 (8000 Hz
// mono, 16-bit little-endian); STORE must exist.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "h264.h"
#include "store_builder.h"

namespace sb = quodex::storebuilder;

namespace {

constexpr uint32_t kFrameMicros = 40000;   // 25 frames per second
constexpr size_t kAudioChunkBytes = 1280;  // 80 ms at 8000 Hz, 16-bit mono
// Two 40 ms frames last as long as one 80 ms chunk, which keeps the sound in step with the
// picture; a change to the frame time or the chunk size must be matched here.
constexpr int kFramesPerAudioChunk = 2;
constexpr int kFramesPerGpsFix = 25;

// Rows with the same file_no must be adjacent and in time order: BuildSpec compares a row only
// with the data file it added last, and takes that file's start from its first row and its end
// from its last.
struct FragmentPlan {
  int file_no;
  uint8_t channel;
  int year, month, day, hour, minute, second;  // the recorder's wall clock
  // The number in the name of the source, fragment-N.h264.
  int source;
};

// Day one: two back-to-back fragments per channel; day two: a gap of four
// minutes and forty seconds between them.
constexpr FragmentPlan kPlan[] = {
    {1, 1, 2021, 1, 25, 8, 0, 0, 0}, {1, 1, 2021, 1, 25, 8, 0, 20, 1},
    {2, 2, 2021, 1, 25, 8, 0, 0, 2}, {2, 2, 2021, 1, 25, 8, 0, 20, 3},
    {3, 1, 2021, 1, 26, 9, 0, 0, 4}, {3, 1, 2021, 1, 26, 9, 5, 0, 5},
    {4, 2, 2021, 1, 26, 9, 0, 0, 6}, {4, 2, 2021, 1, 26, 9, 5, 0, 7},
};

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error(path + ": cannot be read");
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads the wall clock as if it were UTC, so the result does not depend on the zone of the machine
// that runs this: 2021-01-25 08:00:00 gives 1611561600.
uint32_t StoreSeconds(const FragmentPlan& plan) {
  std::tm tm{};
  tm.tm_year = plan.year - 1900;
  tm.tm_mon = plan.month - 1;
  tm.tm_mday = plan.day;
  tm.tm_hour = plan.hour;
  tm.tm_min = plan.minute;
  tm.tm_sec = plan.second;
  return static_cast<uint32_t>(timegm(&tm));
}

void PutU16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
  out[at] = static_cast<uint8_t>(value);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Shifting the copied bits puts the low byte first on any host. The vector must already reach at +
// 4 bytes, as nothing here grows it.
void PutFloat(std::vector<uint8_t>& out, size_t at, float value) {
  uint32_t bits = 0;
  static_assert(sizeof bits == sizeof value);
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 4; ++i) {
    out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
  }
}

// A drive around a ring road: distance s(t) = 12.5 t + 20 sin(t / 10) metres,
// so the speed swings between 38 and 52 km/h.
std::vector<uint8_t> GpsPayload(double t) {
  constexpr double kRadius = 600.0;
  constexpr double kLat0 = 48.7758;
  constexpr double kLon0 = 9.1829;
  constexpr double kMetresPerDegree = 111320.0;
  const double distance = 12.5 * t + 20.0 * std::sin(t / 10.0);
  // The derivative of the distance, times 3.6 for km/h: at t = 0 it is 14.5 m/s or 52.2 km/h,
  // which GpsPayload stores as 52.
  const double speed_kmh = (12.5 + 2.0 * std::cos(t / 10.0)) * 3.6;
  const double angle = distance / kRadius;
  const double lat = kLat0 + kRadius * std::sin(angle) / kMetresPerDegree;
  // A degree of longitude shrinks with the cosine of the latitude; without that factor the ring
  // would be squeezed from east to west.
  const double lon = kLon0 + kRadius * std::cos(angle) /
                                 (kMetresPerDegree * std::cos(kLat0 * 3.14159265358979 / 180.0));
  std::vector<uint8_t> payload(16, 0);
  PutU16(payload, 4, static_cast<uint16_t>(std::lround(speed_kmh)));
  PutFloat(payload, 8, static_cast<float>(lon));
  PutFloat(payload, 12, static_cast<float>(lat));
  return payload;
}

sb::FrameSpec Frame(uint8_t type, uint64_t micros, std::vector<uint8_t> payload) {
  sb::FrameSpec frame;
  frame.frame_type = type;
  frame.seconds = static_cast<uint32_t>(micros / 1000000);
  frame.microseconds = static_cast<uint32_t>(micros % 1000000);
  frame.payload = std::move(payload);
  return frame;
}

std::vector<uint8_t> AudioPayload(const std::vector<uint8_t>& tone, size_t chunk) {
  std::vector<uint8_t> payload(8, 0);
  // The remainder is at most tone.size() - kAudioChunkBytes, so a chunk cannot run past the end of
  // the tone, however long the fragment. With a tone of exactly 1280 bytes the divisor is 1 and
  // each chunk starts at 0. BuildSpec rejects a shorter tone, for which the divisor would be zero
  // or wrap around.
  const size_t at = (chunk * kAudioChunkBytes) % (tone.size() - kAudioChunkBytes + 1);
  payload.insert(payload.end(), tone.begin() + static_cast<std::ptrdiff_t>(at),
                 tone.begin() + static_cast<std::ptrdiff_t>(at + kAudioChunkBytes));
  return payload;
}

sb::FragmentSpec BuildFragment(const FragmentPlan& plan, const std::vector<uint8_t>& video,
                               const std::vector<uint8_t>& tone) {
  sb::FragmentSpec fragment;
  const uint32_t start = StoreSeconds(plan);
  const auto units = quodex::h264::AccessUnits(video);
  for (size_t i = 0; i < units.size(); ++i) {
    // The start is widened before it is multiplied, since its microseconds do not fit in 32 bits.
    const uint64_t micros = uint64_t{start} * 1000000 + i * kFrameMicros;
    const bool key = quodex::h264::IsKeyFrame(units[i]);
    if (key) {
      // Must run before the video frame is appended: the size is then the index that frame will
      // get, with audio and position frames counted. If unit 25 is a key frame, 25 video, 13 audio
      // and 1 position frame precede it, so its index is 39.
      fragment.key_frames.push_back({static_cast<int>(fragment.frames.size()), 0,
                                     static_cast<uint32_t>(micros / 1000000),
                                     static_cast<uint32_t>(micros % 1000000 / 1000)});
    }
    fragment.frames.push_back(Frame(key ? 1 : 2, micros, {units[i].begin(), units[i].end()}));
    if (i % kFramesPerAudioChunk == 0) {
      fragment.frames.push_back(Frame(3, micros, AudioPayload(tone, i / kFramesPerAudioChunk)));
    }
    if (i % kFramesPerGpsFix == 0) {
      // The drive's clock starts at the first row of kPlan, so both channels get the same position
      // at the same moment, and day two begins at t = 90000 s. No row may start earlier than the
      // first, or the unsigned difference wraps.
      const double t = static_cast<double>(micros - uint64_t{StoreSeconds(kPlan[0])} * 1000000);
      fragment.frames.push_back(Frame(4, micros, GpsPayload(t / 1e6)));
    }
  }
  fragment.start_time = start;
  // Rounded down to whole seconds: 510 units last 20.4 s and end the fragment at start + 20.
  fragment.end_time = start + static_cast<uint32_t>(units.size() * kFrameMicros / 1000000);
  return fragment;
}

sb::StoreSpec BuildSpec(const std::string& sources) {
  sb::StoreSpec layout;
  const std::vector<uint8_t> tone = ReadFile(sources + "/tone.s16");
  if (tone.size() < kAudioChunkBytes) {
    throw std::runtime_error(sources + "/tone.s16: shorter than one audio frame");
  }
  for (const FragmentPlan& plan : kPlan) {
    const auto video = ReadFile(sources + "/fragment-" + std::to_string(plan.source) + ".h264");
    if (layout.data_files.empty() || layout.data_files.back().file_no != plan.file_no) {
      layout.data_files.push_back({});
      layout.data_files.back().file_no = plan.file_no;
      // The zero times are placeholders that the fragments of this file fill in below.
      layout.index.push_back({plan.channel, plan.file_no, 0, 0});
    }
    sb::FragmentSpec fragment = BuildFragment(plan, video, tone);
    sb::IndexEntrySpec& entry = layout.index.back();
    // Zero means not set yet, so the first fragment's start stays while the end moves with each
    // later one: file 3 spans from 09:00:00 to the end of the fragment that starts at 09:05:00.
    entry.start_time = entry.start_time == 0 ? fragment.start_time : entry.start_time;
    entry.end_time = fragment.end_time;
    layout.data_files.back().fragments.push_back(std::move(fragment));
  }
  return layout;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCES STORE\n", argv[0]);
    return 2;
  }
  try {
    // BuildSpec finishes before WriteStore opens a file, so a missing source throws while STORE is
    // still untouched.
    if (!sb::WriteStore(BuildSpec(argv[1]), argv[2])) {
      std::fprintf(stderr, "%s: cannot write the store\n", argv[2]);
      return 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
