// Writes the seed inputs of every fuzz target from the store builder:
//   fuzz_make_seeds CORPUS_FOLDER
// makes CORPUS_FOLDER/<target>/seed-* (existing seeds are overwritten).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store_builder.h"
#include "store_input.h"

namespace {

namespace sb = quodex::storebuilder;
namespace fs = std::filesystem;
using quodex::fuzz::StoreInput;
using quodex::testing::FaultPlan;

constexpr uint32_t kStart = 1611561600;
constexpr uint64_t kTrailerRegion = sb::kTrailerRegionBytes;

// The folder may already exist. If the file can't be opened, the stream is in a failed state, the
// write does nothing and the result is false.
bool Write(const fs::path& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
  fs::create_directories(folder);
  std::ofstream out(folder / ("seed-" + name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A data file as the store input carries it: the bytes up to the end of
// the fragment table, the rest of the trailer region left to zeros.
void PutDataFile(const sb::DataFileSpec& layout, StoreInput* input, size_t i) {
  std::vector<uint8_t> bytes = sb::BuildDataFile(layout);
  // The full size is noted before the cut below, because the encoded input carries it separately
  // from the stored bytes.
  input->data_sizes[i] = bytes.size();
  if (bytes.size() >= kTrailerRegion) {
    // Keeps 20 bytes of the trailer region and 36 for each fragment: with two fragments, 92 bytes.
    // A file shorter than the region is carried whole.
    bytes.resize(bytes.size() - kTrailerRegion + 20 + 36 * layout.fragments.size());
  }
  input->data[i] = std::move(bytes);
}

// Data files beyond kDataFiles are left out, as the encoded input has no place for them.
StoreInput Input(const sb::StoreSpec& layout, FaultPlan faults = {}) {
  StoreInput input;
  input.faults = faults;
  input.index = sb::BuildIndex(layout);
  for (size_t i = 0; i < layout.data_files.size() && i < quodex::fuzz::kDataFiles; ++i) {
    PutDataFile(layout.data_files[i], &input, i);
  }
  return input;
}

bool WriteStoreSeeds(const fs::path& folder) {
  const sb::StoreSpec sample = sb::SampleStore(kStart);
  bool ok = Write(folder, "sample", EncodeStoreInput(Input(sample)));
  using Repeat = FaultPlan::Repeat;
  // Here and below, &= rather than && lets the remaining seeds be written even after one has
  // failed.
  ok &= Write(folder, "fail-once", EncodeStoreInput(Input(sample, {Repeat::kOnce, 9, 0, {}, {}})));
  ok &= Write(folder, "fail-on",
              EncodeStoreInput(Input(sample, {Repeat::kFromThenOn, 20, 0, {}, {}})));
  // The cap 7 is an entry of the encoder's cap table and 256 below is a multiple of 64, so both
  // come back unchanged when the input is decoded.
  ok &= Write(folder, "read-cap", EncodeStoreInput(Input(sample, {Repeat::kNone, 0, 7, {}, {}})));
  ok &=
      Write(folder, "end-of-file", EncodeStoreInput(Input(sample, {Repeat::kNone, 0, 0, 256, {}})));

  sb::StoreSpec damaged = sample;
  auto& first = damaged.data_files[0].fragments[0];
  first.frames[1].payload_size = -1;
  first.index_end_past_file = 100;
  damaged.data_files[0].fragment_count = 40;
  damaged.data_files[1].truncate_to = 4000;
  ok &= Write(folder, "damaged", EncodeStoreInput(Input(damaged)));
  return ok;
}

// Both seeds are prefixes of the same data file: one ends where frame 0 of fragment 1 begins, the
// other where frame 1 of fragment 0 begins, counting from zero.
bool WriteFrameStreamSeeds(const fs::path& folder) {
  const sb::StoreSpec sample = sb::SampleStore(kStart);
  const sb::DataFileSpec& file = sample.data_files[0];
  const std::vector<uint8_t> bytes = sb::BuildDataFile(file);
  const uint32_t end = sb::FrameOffset(file, 1, 0);
  bool ok = Write(folder, "frames", std::vector<uint8_t>(bytes.begin(), bytes.begin() + end));
  const uint32_t second = sb::FrameOffset(file, 0, 1);
  ok &= Write(folder, "one-frame", std::vector<uint8_t>(bytes.begin(), bytes.begin() + second));
  return ok;
}

bool WriteNameSeeds(const fs::path& folder) {
  // The channel byte goes first because the names target takes its channel from the first byte and
  // the path from the rest.
  const auto text = [](uint8_t channel, const std::string& path) {
    std::vector<uint8_t> bytes = {channel};
    bytes.insert(bytes.end(), path.begin(), path.end());
    return bytes;
  };
  // The root must be the one the names target loads its catalogue under, and 1611561600 is 08:00
  // UTC on the day the folder names.
  bool ok = Write(folder, "virtual-file", text(1, "card\\20210125\\1611561600.dat"));
  ok &= Write(folder, "day-folder", text(1, "card\\20210125\\"));
  ok &= Write(folder, "name-form",
              text(2, "D:\\rec\\20210125-080000-20210125-081000-02-0001-00000000000.avi"));
  ok &= Write(folder, "slashes", text(0, "D:/rec/20210125/1611561600.dat"));
  // Names of 43 characters with dashes at 8, 15, 22 and 29: time fields at
  // 9 and 16, then the digit, the mark and the channel at 32, 33 and 35.
  ok &= Write(folder, "recording", text(0, "D:\\rec\\CAM0REC0-210325-134502-ABCDEF-xy50z2tail.av"));
  // The time fields are "21", " 3", "x5", "+3", "-4" and " 2". Read as scanf's %2d does, they give
  // 21, 3, 3, 3, -4 and 2: "x5" doesn't parse, so the day keeps the month's number. The mark '2'
  // sets the name flag, and the channel character '4' gives channel 3.
  ok &=
      Write(folder, "recording-marked", text(3, "rec/CAM0REC0-21 3x5-+3-4 2-ABCDEF-xy92z4tail.av"));
  return ok;
}

bool WriteWatermarkSeeds(const fs::path& folder) {
  std::vector<uint8_t> block(100, 0x55);
  // The last four bytes hold the three letters as a number plus their own offset, 96: 0x584451 +
  // 0x60 = 0x5844B1, stored as B1 44 58 00. In the four-byte seed the offset is 0, so the letters
  // stand unchanged.
  const uint32_t value = (uint32_t{'X'} << 16 | uint32_t{'D'} << 8 | uint32_t{'Q'}) + 96u;
  for (size_t i = 0; i < 4; ++i) {
    block[96 + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  bool ok = Write(folder, "marked", block);
  ok &= Write(folder, "four-bytes", {'Q', 'D', 'X', 0});
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path corpus(argv[1]);
  // The groups are joined with &&, so a group that fails keeps the later ones from being written,
  // and the exit code is 1.
  const bool ok = WriteStoreSeeds(corpus / "store") &&
                  WriteFrameStreamSeeds(corpus / "frame_stream") &&
                  WriteNameSeeds(corpus / "names") && WriteWatermarkSeeds(corpus / "watermark");
  return ok ? 0 : 1;
}
