// Writes the stores that the scenarios browse into the folder named on the
// command line. Times are the recorder's wall clock, so the stores read the
// same days and hours in every zone.
#include <cstdio>
#include <filesystem>
#include <string>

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
  StoreSpec spec;
  spec.index = {{0, 1, kMarch1, kMarch1 + kDay},
                {5, 9, 0, kMarch1},
                {1, 2, kMarch1, kMarch1 + 4 * kDay},
                {2, 3, kMarch1, kMarch1 + kDay}};
  spec.index_tail = {0xff, 0xff, 0xff};
  DataFileSpec first;
  first.file_no = 1;
  first.fragments = {Span(kMarch1 + 10 * kHour, 60), Span(kMarch1 + kDay + 23 * kHour + 3000, 1200),
                     Span(kMarch1 + 11 * kHour, 0)};
  DataFileSpec second;
  second.file_no = 2;
  second.fragments = {Span(kMarch1 + 10 * kHour, 300), Span(kMarch1 + 3 * kDay + 8 * kHour, 30)};
  spec.data_files = {first, second};
  return spec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path basic = std::filesystem::path(argv[1]) / "basic";
  std::filesystem::create_directories(basic);
  if (!quodex::storebuilder::WriteStore(Basic(), basic.string())) {
    std::fprintf(stderr, "cannot write %s\n", basic.string().c_str());
    return 1;
  }
  return 0;
}
