// What a card holds when its index cannot be trusted: every data file's
// fragment table read straight from its trailer, the footage no trailer
// lists, the H.264 parameter sets at the start of its video, and the
// channels that intact index records give.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/frame_scan.h"
#include "format/store_formats.h"

namespace quodex::cli::inline store {

struct ScannedFragment {
  uint32_t start_time = 0;  // store second counts
  uint32_t end_time = 0;
  std::string damage;  // why readers cannot use it; empty when intact
  // Found by scanning the frames: no trailer lists it.
  std::optional<RecoveredFragment> recovered;
  bool Intact() const { return damage.empty(); }
};

struct ScannedFile {
  std::string name;  // as on the card, "STV00007.DAT"
  int32_t file_no = 0;
  uint64_t size = 0;
  std::string unusable;  // why it has no fragment table; empty when it has one
  std::vector<ScannedFragment> fragments;
  // The table's records as read, one per fragment that is not recovered.
  std::vector<FragmentRecord> table;
  // Records of a table that is not the file's (none of them intact, while
  // frames lie outside them), left out.
  size_t ignored_records = 0;
  // SPS and PPS of the first video frame that carries them; empty when none.
  std::vector<uint8_t> parameter_sets;
  std::vector<int> index_channels;  // from intact index records, each once

  bool HasIntactFragment() const;
  // Whether a rescued copy needs a trailer that lists recovered footage.
  bool HasRecovered() const;
  // The table's records that readers can use.
  std::vector<FragmentRecord> IntactRecords() const;
};

// An intact index record whose data file is not on the card.
struct MissingFile {
  std::string name;
  int channel = 0;
};

struct CardScan {
  bool index_found = false;
  size_t index_records = 0;        // whole records in the index file
  size_t intact_records = 0;       // used ones that name a data file on the card
  std::vector<ScannedFile> files;  // ascending file numbers
  std::vector<MissingFile> missing;
  std::vector<std::string> ignored;  // other files in the card's root folder
};

// Reads the card's root folder; throws when it is not a readable folder.
CardScan ScanCard(const std::string& card);

// The file number a data file's name stands for, when it is one the
// recorder's naming gives.
std::optional<int32_t> DataFileNumber(const std::string& name);

}  // namespace quodex::cli::inline store
