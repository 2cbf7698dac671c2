// A recorder store from a compact description: the index file and the data
// files with their frames, key-frame indexes (written newest first, as the
// recorder does) and the 1 MiB trailer region. It also writes the damaged
// forms found on real cards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quodex::storebuilder {

// One frame: written as a 32-byte frame header followed by its payload.
struct FrameSpec {
  uint8_t frame_type = 1;  // 1, 2 video; 3 audio; 4 position
  uint8_t frame_rate = 25;
  uint32_t seconds = 0;  // store second count
  uint32_t microseconds = 0;
  std::vector<uint8_t> payload;
  // Written into the header instead of the payload's size (damaged frames).
  std::optional<int32_t> payload_size;
};

struct KeyFrameSpec {
  // Offset of the frame of this fragment with that index; when negative the
  // entry carries `offset` as given.
  int frame = -1;
  uint32_t offset = 0;
  uint32_t seconds = 0;  // store second count
  uint32_t milliseconds = 0;
};

struct FragmentSpec {
  uint32_t start_time = 0;  // store second counts; equal or inverted is a damaged form
  uint32_t end_time = 0;
  std::vector<FrameSpec> frames;
  std::vector<KeyFrameSpec> key_frames;  // ascending; stored in reverse
  // Damaged forms: the key-frame range as written, instead of the real one.
  std::optional<uint32_t> index_start;
  std::optional<uint32_t> index_end;
  // When nonzero, index_end lies that many bytes past the end of the file.
  uint32_t index_end_past_file = 0;
};

struct DataFileSpec {
  int32_t file_no = 1;
  std::vector<FragmentSpec> fragments;
  // The table's count as written (more than there are records: a table cut
  // short by the end of the file).
  std::optional<uint16_t> fragment_count;
  // Cuts the finished file to this many bytes (a file shorter than the
  // trailer region).
  std::optional<uint64_t> truncate_to;
};

struct IndexEntrySpec {
  uint8_t chan = 0;
  int32_t file_no = 1;
  uint32_t start_time = 1;  // store second counts; 0 marks an unused record
  uint32_t end_time = 1;
};

struct StoreSpec {
  std::vector<IndexEntrySpec> index;
  // Bytes after the last whole index record (a partial record).
  std::vector<uint8_t> index_tail;
  std::vector<DataFileSpec> data_files;
};

inline constexpr uint32_t kFrameHeaderBytes = 32;
inline constexpr uint32_t kTrailerRegionBytes = 0x100000;

// File name ("index", "STV00001.DAT", ...) to content.
using StoreFiles = std::map<std::string, std::vector<uint8_t>>;

StoreFiles BuildStore(const StoreSpec& layout);
std::vector<uint8_t> BuildIndex(const StoreSpec& layout);
std::vector<uint8_t> BuildDataFile(const DataFileSpec& layout);
std::string DataFileName(int32_t file_no);

// Offset of frame `frame` of fragment `fragment` in the data file BuildDataFile
// writes for layout.
uint32_t FrameOffset(const DataFileSpec& layout, size_t fragment, size_t frame);

struct WriteOptions {
  // Leaves the unused bytes of each trailer region a hole, so that stores of
  // thousands of data files cost little disk. They read back as zeros.
  bool sparse_trailer = false;
};

// Writes one data file as BuildDataFile lays it out, frame by frame rather
// than whole in memory; false on a write error.
bool WriteDataFile(const DataFileSpec& layout, const std::string& path,
                   const WriteOptions& options = {});

// A small store of two data files and three fragments on two channels, with
// every kind of frame (an unrecognised one too) and key frames; its times
// start at the store second count start. For fault loops, fuzz seeds and
// tests over a real folder.
StoreSpec SampleStore(uint32_t start);

// Writes every file into folder, which must exist; false on a write error.
bool WriteStore(const StoreSpec& layout, const std::string& folder,
                const WriteOptions& options = {});

}  // namespace quodex::storebuilder
