// Writes small stores whose times test how the tool reads the recorder's
// clock, each in its own folder under OUT, with video from VIDEO.h264:
//   summer       channel 1 at 2021-07-15 08:00:00 and 23:30:00, channel 2 at 08:00:00
//   autumn       channel 1 at 2021-10-31 01:30:00 and 02:30:00 (the hour Europe repeats)
//   spring       channel 1 at 2021-03-28 02:30:00 (the hour Europe skips)
//   same-second  channel 1 twice and channel 2 once at 2021-01-25 08:00:00
//   spring-night channel 1 at 2021-03-28 01:59:50 (20 s), 02:30:00, 03:00:05
//   autumn-night channel 1 at 2021-10-31 02:30:00, 02:59:55, 03:30:00
// The nights' fragments carry a GPS fix each second, 10 km/h faster each.
// The times are the recorder's wall-clock readings, stored as if UTC.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "h264.h"
#include "store_builder.h"

namespace sb = quodex::storebuilder;

namespace {

constexpr uint32_t kJuly15At0800 = 1626336000;
constexpr uint32_t kJuly15At2330 = 1626391800;
constexpr uint32_t kOctober31At0130 = 1635643800;
constexpr uint32_t kOctober31At0230 = 1635647400;
constexpr uint32_t kMarch28At0230 = 1616898600;
constexpr uint32_t kJanuary25At0800 = 1611561600;
constexpr uint32_t kMarch28At015950 = 1616896790;
constexpr uint32_t kOctober31At025955 = 1635649195;

constexpr uint32_t kFrameMicros = 40000;  // 25 frames per second

// Real H.264 access units, so that exports of these stores open in players.
std::vector<std::vector<uint8_t>>& Video() {
  static std::vector<std::vector<uint8_t>> units;
  return units;
}

void LoadVideo(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
  for (const auto unit : quodex::h264::AccessUnits(stream)) {
    Video().emplace_back(unit.begin(), unit.end());
  }
}

sb::FrameSpec GpsFrame(uint32_t second, uint16_t speed_kmh) {
  sb::FrameSpec frame;
  frame.frame_type = 4;
  frame.seconds = second;
  frame.payload.assign(16, 0);
  frame.payload[4] = static_cast<uint8_t>(speed_kmh);
  frame.payload[5] = static_cast<uint8_t>(speed_kmh >> 8);
  const float longitude = 13.4F + static_cast<float>(second % 600) * 0.0001F;
  const float latitude = 52.5F;
  std::memcpy(&frame.payload[8], &longitude, 4);
  std::memcpy(&frame.payload[12], &latitude, 4);
  return frame;
}

// The first access units of the source, and with gps a fix at each whole
// second; a key-frame entry for each key frame.
sb::FragmentSpec Fragment(uint32_t start, uint32_t seconds, bool gps = false) {
  sb::FragmentSpec fragment;
  fragment.start_time = start;
  fragment.end_time = start + seconds;
  const size_t count = std::min<size_t>(Video().size(), seconds * 1000000 / kFrameMicros);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t micros = uint64_t{start} * 1000000 + i * kFrameMicros;
    const bool key = quodex::h264::IsKeyFrame(Video()[i]);
    sb::FrameSpec frame;
    frame.frame_type = key ? 1 : 2;
    frame.seconds = static_cast<uint32_t>(micros / 1000000);
    frame.microseconds = static_cast<uint32_t>(micros % 1000000);
    frame.payload = Video()[i];
    if (key) {
      fragment.key_frames.push_back(
          {static_cast<int>(i), 0, frame.seconds, frame.microseconds / 1000});
    }
    fragment.frames.push_back(std::move(frame));
    if (gps && micros % 1000000 == 0) {
      fragment.frames.push_back(
          GpsFrame(static_cast<uint32_t>(micros / 1000000), static_cast<uint16_t>(10 + i / 25)));
    }
  }
  return fragment;
}

// One data file per channel, named by the index over its whole span.
sb::StoreSpec Store(
    const std::vector<std::pair<uint8_t, std::vector<sb::FragmentSpec>>>& channels) {
  sb::StoreSpec store;
  int32_t file_no = 1;
  for (const auto& [channel, fragments] : channels) {
    store.index.push_back(
        {channel, file_no, fragments.front().start_time, fragments.back().end_time});
    store.data_files.push_back({file_no, fragments, {}, {}});
    ++file_no;
  }
  return store;
}

const std::vector<std::pair<std::string, sb::StoreSpec>>& Stores() {
  static const std::vector<std::pair<std::string, sb::StoreSpec>> stores = {
      {"summer", Store({{1, {Fragment(kJuly15At0800, 20), Fragment(kJuly15At2330, 10)}},
                        {2, {Fragment(kJuly15At0800, 20)}}})},
      {"autumn", Store({{1, {Fragment(kOctober31At0130, 10), Fragment(kOctober31At0230, 10)}}})},
      {"spring", Store({{1, {Fragment(kMarch28At0230, 10)}}})},
      {"same-second", Store({{1, {Fragment(kJanuary25At0800, 10), Fragment(kJanuary25At0800, 20)}},
                             {2, {Fragment(kJanuary25At0800, 10)}}})},
      {"spring-night",
       Store({{1,
               {Fragment(kMarch28At015950, 20, true), Fragment(kMarch28At0230, 10, true),
                Fragment(kMarch28At015950 + 3615, 10, true)}}})},
      {"autumn-night",
       Store({{1,
               {Fragment(kOctober31At0230, 10, true), Fragment(kOctober31At025955, 10, true),
                Fragment(kOctober31At0230 + 3600, 10, true)}}})},
  };
  return stores;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s VIDEO.h264 OUT\n", argv[0]);
    return 2;
  }
  LoadVideo(argv[1]);
  if (Video().empty()) {
    std::fprintf(stderr, "%s: no H.264 access units\n", argv[1]);
    return 1;
  }
  for (const auto& [name, layout] : Stores()) {
    const std::filesystem::path folder = std::filesystem::path(argv[2]) / name;
    std::filesystem::create_directories(folder);
    if (!sb::WriteStore(layout, folder.string())) {
      std::fprintf(stderr, "%s: cannot write\n", folder.c_str());
      return 1;
    }
  }
  return 0;
}
