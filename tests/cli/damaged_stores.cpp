// Writes one small store per kind of damage a card shows, each in its own
// folder under OUT, named as the check is expected to name the damage.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "store_builder.h"

namespace sb = quodex::storebuilder;

namespace {

constexpr uint32_t kStart = 1611561600;

// The undamaged starting point: channel 1, one data file and one fragment of four frames a second
// apart. The entries of kDamages index into this layout, up to frames[3], so shrinking it would
// break them.
sb::StoreSpec Healthy() {
  sb::FragmentSpec fragment;
  fragment.start_time = kStart;
  fragment.end_time = kStart + 10;
  for (uint32_t i = 0; i < 4; ++i) {
    sb::FrameSpec frame;
    frame.frame_type = i == 0 ? 1 : 2;
    frame.seconds = kStart + i;
    // Each frame really holds 100 bytes; the payload damages change only payload_size, which then
    // disagrees with them.
    frame.payload.assign(100, static_cast<uint8_t>(i));
    fragment.frames.push_back(frame);
  }
  // Points at frame 0, the only one given type 1 above.
  fragment.key_frames.push_back({0, 0, kStart, 0});
  sb::DataFileSpec file;
  file.file_no = 1;
  file.fragments.push_back(fragment);
  return {{{1, 1, kStart, kStart + 10}}, {}, {file}};
}

using Damage = std::function<void(sb::StoreSpec&)>;

// Pairs a folder name with the edit that causes the damage; main applies each edit to a layout of
// its own.
const std::vector<std::pair<std::string, Damage>> kDamages = {
    {"missing",
     [](sb::StoreSpec& s) {
       // The added record names file 2, while the store holds only file 1.
       s.index.push_back({1, 2, kStart, kStart + 10});
     }},
    {"shorter", [](sb::StoreSpec& s) { s.data_files[0].truncate_to = 4000; }},
    {"table-cut-short", [](sb::StoreSpec& s) { s.data_files[0].fragment_count = 60000; }},
    {"impossible-payload",
     [](sb::StoreSpec& s) { s.data_files[0].fragments[0].frames[2].payload_size = 5000000; }},
    {"past-the-fragment",
     [](sb::StoreSpec& s) { s.data_files[0].fragments[0].frames[3].payload_size = 100000; }},
    {"key-frame-not-video",
     [](sb::StoreSpec& s) {
       s.data_files[0].fragments[0].key_frames[0] = {-1, 7, kStart, 0};
     }},
    {"key-frame-index-outside",
     [](sb::StoreSpec& s) { s.data_files[0].fragments[0].index_end_past_file = 48; }},
    {"time-stamp-outside",
     [](sb::StoreSpec& s) { s.data_files[0].fragments[0].frames[1].seconds = kStart + 3600; }},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  for (const auto& [name, damage] : kDamages) {
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / name;
    std::filesystem::create_directories(folder);
    // Built afresh on each pass, so that one damage never carries over into the next store.
    sb::StoreSpec layout = Healthy();
    damage(layout);
    // The first store that cannot be written ends the run; folders written before it stay.
    if (!sb::WriteStore(layout, folder.string())) {
      std::fprintf(stderr, "%s: cannot write\n", folder.c_str());
      return 1;
    }
  }
  return 0;
}
