// Writes a card for the salvage tests: two cameras whose video carries
// different H.264 parameter sets, recording at the same times on two days,
// a file whose video has none, a file too short for its trailer and a
// fragment with inverted times. Its index names only one file.
//   quodex-salvage-stores OUT
#include <cstdio>
#include <string>
#include <vector>

#include "store_builder.h"

namespace sb = quodex::storebuilder;

namespace {

constexpr uint32_t kDayOne = 1611561600;  // 2021-01-25 08:00 on the recorder's clock
constexpr uint32_t kDayTwo = kDayOne + 86400;
constexpr uint32_t kSeconds = 10;

void Append(std::vector<uint8_t>& out, std::vector<uint8_t> nal) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), nal.begin(), nal.end());
}

// An access unit: a delimiter, the camera's SPS and PPS when it has them,
// and a slice (an IDR slice for the first frame).
std::vector<uint8_t> AccessUnit(int camera, bool key) {
  std::vector<uint8_t> unit;
  Append(unit, {0x09, 0xf0});
  if (key && camera != 0) {
    const auto id = static_cast<uint8_t>(camera);
    Append(unit, {0x67, 0x4d, 0x40, 0x0d, id, 0x05, 0x07});
    Append(unit, {0x68, 0xee, id});
  }
  Append(unit, {static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88, 0x84, 0x11});
  return unit;
}

// camera 0 records video without parameter sets.
sb::FragmentSpec Fragment(int camera, uint32_t start) {
  sb::FragmentSpec fragment;
  fragment.start_time = start;
  fragment.end_time = start + kSeconds;
  for (uint32_t i = 0; i < kSeconds; ++i) {
    sb::FrameSpec frame;
    frame.frame_type = i == 0 ? 1 : 2;
    frame.seconds = start + i;
    frame.payload = AccessUnit(camera, i == 0);
    fragment.frames.push_back(frame);
  }
  fragment.key_frames.push_back({0, 0, start, 0});
  return fragment;
}

sb::DataFileSpec File(int32_t file_no, int camera, uint32_t start) {
  sb::DataFileSpec file;
  file.file_no = file_no;
  file.fragments.push_back(Fragment(camera, start));
  file.fragments.push_back(Fragment(camera, start + 60));
  return file;
}

sb::StoreSpec Cameras() {
  sb::StoreSpec store;
  store.data_files = {File(1, 1, kDayOne), File(2, 2, kDayOne),        File(3, 1, kDayTwo),
                      File(4, 2, kDayTwo), File(5, 0, kDayTwo + 3600), File(6, 1, kDayTwo)};
  // Readers skip a fragment whose times do not ascend.
  store.data_files[1].fragments[1].end_time = store.data_files[1].fragments[1].start_time;
  store.data_files[5].truncate_to = 4000;
  // The only intact record names file 1; the other names a file the card lacks.
  store.index = {{5, 1, kDayOne, kDayOne + 70}, {2, 9, kDayOne, kDayOne + 70}};
  return store;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  if (!sb::WriteStore(Cameras(), argv[1])) {
    std::fprintf(stderr, "%s: cannot write\n", argv[1]);
    return 1;
  }
  return 0;
}
