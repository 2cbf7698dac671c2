// What the catalogue keeps of one card, read from it once: its files and
// their digests, its fragments, every GPS fix and the check's findings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "progress.h"

namespace quodex::cli::inline archive {

struct CardFileRecord {
  std::string name;  // in the card's root: "index", "STV00001.DAT"
  std::string role;  // "index", "data" or "unnamed data"
  uint64_t size = 0;
  std::string sha256;
};

struct FragmentRecordRow {
  std::string id;  // as 'quodex ls' names it
  int channel = 0;
  int64_t start_utc_us = 0;
  int64_t end_utc_us = 0;
  std::string start_reading;  // the recorder's clock, "2021-01-25T08:00:00"
  std::string end_reading;
  std::string data_file;  // its name; empty when no table names it
};

struct FixRecord {
  int64_t utc_us = 0;
  double latitude = 0;
  double longitude = 0;
  double speed_kmh = 0;
};

struct FindingRecord {
  std::string kind;  // "damage" or "unlisted footage"
  std::string file;  // its name in the card
  std::optional<int> fragment;
  std::string problem;
};

struct CardRecord {
  std::string zone;
  std::string index_sha256;
  std::vector<CardFileRecord> files;  // the index first
  std::vector<FragmentRecordRow> fragments;
  std::vector<FixRecord> fixes;  // by time
  std::vector<FindingRecord> findings;
  std::string verdict;  // "clean" or "damaged"
  // The catalogue's name for the card and its folder in the archive.
  std::string Name() const { return index_sha256.substr(0, 16); }
};

// Reads the card at root (read-only, through the store room); throws
// std::runtime_error when it is not a card the library can load.
CardRecord ReadCardRecord(const std::string& root, ProgressMode mode);

}  // namespace quodex::cli::inline archive
