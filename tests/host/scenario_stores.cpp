// Writes the stores that the scenarios browse into the folder named on the
// command line. Times are the recorder's wall clock, so the stores read the
// same days and hours in every zone.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "format/frame_scan.h"
#include "store/index_encoder.h"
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

bool WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  FILE* out = std::fopen(path.string().c_str(), "wb");
  const bool written =
      out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return out != nullptr && std::fclose(out) == 0 && written;
}

// Two fragments of which the trailer counts only the first, as a power cut
// leaves them, as salvage rescues them: the frames found outside the table
// listed in a trailer appended to the copy, and an index covering them.
bool WriteRecovered(const std::filesystem::path& folder) {
  const uint32_t start = kMarch1 + 9 * kHour;
  FragmentSpec counted;
  counted.start_time = start;
  counted.end_time = start + 2;
  counted.frames = {Frame(1, start, 0, Bytes(500, 1)), Frame(3, start, 20000, Bytes(328, 2)),
                    Frame(2, start + 1, 0, Bytes(300, 3))};
  counted.key_frames = {{0, 0, start, 0}};
  FragmentSpec lost;
  lost.start_time = start + 2;
  lost.end_time = start + 4;
  lost.frames = {Frame(1, start + 2, 0, Bytes(400, 4)), Frame(4, start + 2, 40000, Position()),
                 Frame(2, start + 2, 500000, Bytes(200, 5)), Frame(1, start + 3, 0, Bytes(600, 6)),
                 Frame(3, start + 3, 20000, Bytes(328, 7))};
  lost.key_frames = {{0, 0, start + 2, 0}, {3, 0, start + 3, 0}};
  DataFileSpec file;
  file.file_no = 4;
  file.fragments = {counted, lost};
  file.fragment_count = 1;
  std::vector<uint8_t> bytes = quodex::storebuilder::BuildDataFile(file);
  const uint32_t counted_end = quodex::storebuilder::FrameOffset(file, 1, 0);
  quodex::ScanOptions options;
  options.file_size = bytes.size();
  options.excluded = {{0, counted_end}, {bytes.size() - quodex::kTrailerRegionSize, bytes.size()}};
  options.listed_until = counted.end_time;
  const auto found = quodex::ScanForFrames(
      [&bytes](uint64_t offset, std::span<uint8_t> out) {
        const size_t n =
            offset < bytes.size() ? std::min(out.size(), size_t(bytes.size() - offset)) : 0;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
        return n;
      },
      options);
  quodex::FragmentRecord listed;
  listed.start_time = counted.start_time;
  listed.end_time = counted.end_time;
  listed.data_start = 0;
  listed.data_end = counted_end;
  const std::vector<uint8_t> trailer =
      quodex::cli::store::EncodeTrailer({listed}, found, bytes.size());
  bytes.insert(bytes.end(), trailer.begin(), trailer.end());
  StoreSpec layout;
  layout.index = {{1, 4, start, start + 4}};
  std::filesystem::create_directories(folder);
  return WriteBytes(folder / "STV00004.DAT", bytes) &&
         WriteBytes(folder / "index", quodex::storebuilder::BuildIndex(layout)) &&
         found.size() == 1;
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
  if (!WriteRecovered(std::filesystem::path(argv[1]) / "recovered")) {
    std::fprintf(stderr, "cannot write the recovered store\n");
    return 1;
  }
  return 0;
}
