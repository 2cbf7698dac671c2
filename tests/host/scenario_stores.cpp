// Writes the stores that the scenarios browse into the folder named on the
// command line. Times are the recorder's wall clock, so the stores read the
// same days and hours in every zone.
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "store_builder.h"

namespace {

using quodex::storebuilder::DataFileSpec;
using quodex::storebuilder::FragmentSpec;
using quodex::storebuilder::StoreSpec;

constexpr uint32_t kMarch1 = 1614556800;  // 2021-03-01 00:00:00 on the recorder's clock
constexpr uint32_t kDay = 86400;
constexpr uint32_t kHour = 3600;

FragmentSpec Span(uint32_t start, uint32_t seconds) {
  FragmentSpec fragment;
  fragment.start_time = start;
  fragment.end_time = start + seconds;
  fragment.frames.push_back({1, 25, start, 0, {1, 2, 3, 4}, {}});
  fragment.key_frames.push_back({0, 0, start, 0});
  return fragment;
}

// Three days over two data files and two channels, with the damaged records
// a card shows: an unused index record, a missing data file, a fragment with
// equal times and a partial last index record.
StoreSpec Basic() {
  StoreSpec layout;
  layout.index = {{0, 1, kMarch1, kMarch1 + kDay},
                  {5, 9, 0, kMarch1},
                  {1, 2, kMarch1, kMarch1 + 4 * kDay},
                  {2, 3, kMarch1, kMarch1 + kDay}};
  layout.index_tail = {0xff, 0xff, 0xff};
  DataFileSpec first;
  first.file_no = 1;
  first.fragments = {Span(kMarch1 + 10 * kHour, 60), Span(kMarch1 + kDay + 23 * kHour + 3000, 1200),
                     Span(kMarch1 + 11 * kHour, 0)};
  DataFileSpec second;
  second.file_no = 2;
  second.fragments = {Span(kMarch1 + 10 * kHour, 300), Span(kMarch1 + 3 * kDay + 8 * kHour, 30)};
  layout.data_files = {first, second};
  return layout;
}

quodex::storebuilder::FrameSpec Frame(uint8_t type, uint32_t seconds, uint32_t micro,
                                      std::vector<uint8_t> payload) {
  quodex::storebuilder::FrameSpec frame;
  frame.frame_type = type;
  frame.seconds = seconds;
  frame.microseconds = micro;
  frame.payload = std::move(payload);
  return frame;
}

std::vector<uint8_t> Bytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(seed + i * 13);
  }
  return bytes;
}

// speed 60, a further value 0x1234, 113.95 east, 22.543212890625 north.
std::vector<uint8_t> Position() {
  return {0xEE, 0xEE, 0xEE, 0xEE, 0x3C, 0x00, 0x34, 0x12, 0x66,
          0xE6, 0xE3, 0x42, 0x80, 0x58, 0xB4, 0x41, 0xEE, 0xEE};
}

// One fragment of every kind of frame, malformed ones among them, with two
// key frames; and a second fragment on channel 3 of the same file.
StoreSpec Playback() {
  const uint32_t start = kMarch1 + 8 * kHour;
  FragmentSpec mixed;
  mixed.start_time = start;
  mixed.end_time = start + 60;
  mixed.frames = {Frame(1, start, 0, Bytes(3000, 1)),       Frame(3, start, 20000, Bytes(328, 2)),
                  Frame(4, start, 40000, Position()),       Frame(9, start, 50000, Bytes(7, 3)),
                  Frame(2, start + 1, 0, Bytes(1024, 4)),   Frame(3, start + 1, 5000, Bytes(6, 5)),
                  Frame(4, start + 1, 6000, Bytes(12, 6)),  Frame(1, start + 1, 1040000, {}),
                  Frame(1, start + 2, 0, Bytes(1048576, 7))};
  mixed.key_frames = {{0, 0, start, 0}, {4, 0, start + 1, 0}};
  FragmentSpec other;
  other.start_time = start;
  other.end_time = start + 30;
  other.frames = {Frame(1, start, 0, Bytes(100, 8))};
  StoreSpec layout;
  layout.index = {{2, 7, start, start + 60}, {3, 8, start, start + 30}};
  DataFileSpec seventh;
  seventh.file_no = 7;
  seventh.fragments = {mixed};
  DataFileSpec eighth;
  eighth.file_no = 8;
  eighth.fragments = {other};
  layout.data_files = {seventh, eighth};
  return layout;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::pair<const char*, StoreSpec> stores[] = {{"basic", Basic()}, {"playback", Playback()}};
  for (const auto& [name, layout] : stores) {
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / name;
    std::filesystem::create_directories(folder);
    if (!quodex::storebuilder::WriteStore(layout, folder.string())) {
      std::fprintf(stderr, "cannot write %s\n", folder.string().c_str());
      return 1;
    }
  }
  return 0;
}
