// Writes a small store into OUT whose position fixes are what a card may
// hold besides a clean drive: a latitude that is not a number, one out of
// range, and a lone fix between two gaps. Channel 1, from 2021-01-25
// 08:00:00 on the recorder's clock, or with "summer" from 2021-07-15 08:00:00.
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "store_builder.h"

namespace sb = quodex::storebuilder;

namespace {

// Wall-clock readings, stored as if UTC.
constexpr uint32_t kWinterStart = 1611561600;
constexpr uint32_t kSummerStart = 1626336000;

struct Fix {
  uint32_t second;  // after the fragment's start
  float latitude;
  float longitude;
  uint16_t speed_kmh;
};

// Seconds 0 to 4 one stretch (with the two unusable fixes), 20 alone, 40 and
// 41 a third stretch.
const Fix kFixes[] = {
    {0, 48.5F, 9.25F, 50},    {1, std::numeric_limits<float>::quiet_NaN(), 9.25F, 51},
    {2, 48.5002F, 9.25F, 52}, {3, 200.0F, 9.25F, 53},
    {4, 48.5004F, 9.25F, 54}, {20, 48.51F, 9.26F, 30},
    {40, 48.52F, 9.27F, 70},  {41, 48.5202F, 9.27F, 71}};

sb::FrameSpec GpsFrame(uint32_t start, const Fix& fix) {
  sb::FrameSpec frame;
  frame.frame_type = 4;
  frame.seconds = start + fix.second;
  frame.payload.assign(16, 0);
  frame.payload[4] = static_cast<uint8_t>(fix.speed_kmh);
  frame.payload[5] = static_cast<uint8_t>(fix.speed_kmh >> 8);
  std::memcpy(&frame.payload[8], &fix.longitude, 4);
  std::memcpy(&frame.payload[12], &fix.latitude, 4);
  return frame;
}

sb::FrameSpec KeyFrame(uint32_t start) {
  sb::FrameSpec frame;
  frame.frame_type = 1;
  frame.seconds = start;
  frame.payload = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};  // an IDR slice
  return frame;
}

sb::StoreSpec Layout(uint32_t start) {
  sb::FragmentSpec fragment;
  fragment.start_time = start;
  fragment.end_time = start + 42;
  fragment.frames.push_back(KeyFrame(start));
  for (const Fix& fix : kFixes) {
    fragment.frames.push_back(GpsFrame(start, fix));
  }
  fragment.key_frames.push_back({0, 0, start, 0});
  sb::DataFileSpec file;
  file.file_no = 1;
  file.fragments.push_back(fragment);
  return {{{1, 1, start, start + 42}}, {}, {file}};
}

}  // namespace

int main(int argc, char** argv) {
  const bool summer = argc == 3 && std::strcmp(argv[2], "summer") == 0;
  if (argc != 2 && !summer) {
    std::fprintf(stderr, "usage: %s OUT [summer]\n", argv[0]);
    return 2;
  }
  if (!sb::WriteStore(Layout(summer ? kSummerStart : kWinterStart), argv[1])) {
    std::fprintf(stderr, "%s: cannot write\n", argv[1]);
    return 1;
  }
  return 0;
}
