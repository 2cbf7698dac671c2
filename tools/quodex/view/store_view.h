// The store as the viewer serves it: days, fragments with their gaps, key
// frames, the GPS track. The server's threads call the library at once, each
// through readers of its own: the library takes calls from several threads,
// one at a time on each reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/stream_facts.h"
#include "store/frame_pump.h"
#include "store/library_session.h"

namespace quodex::cli::view {

using cli::FragmentEntry;
using cli::GpsPoint;

// What one pass over a fragment's frames tells.
struct FragmentScan : cli::StreamFacts {
  std::vector<uint64_t> key_frames;  // time stamps of the key frames
  uint64_t end_pts = 0;              // after the last video frame
  uint64_t frame_us = 0;             // between the first two video frames
  std::string codec;                 // "avc1.PPCCLL" from the SPS
  std::vector<GpsPoint> gps;
};

// "20210125/1611561600": the day folder and the start second of a fragment;
// "-2", "-3" after it for a channel's further fragments of that second.
std::string FragmentId(const FragmentEntry& fragment);

class StoreView {
 public:
  explicit StoreView(const std::string& root);

  const std::string& root() const { return root_; }
  // Where a fragment that the library's open cannot reach is read from.
  const cli::StoreLayout& layout() const { return session_->layout(); }
  // Every channel that recorded on the card.
  std::set<int> Channels() const;

  nlohmann::json DaysJson();
  // Throws std::out_of_range for a day that is not in the store.
  nlohmann::json DayJson(const std::string& day_iso);
  nlohmann::json KeyFramesJson(const std::string& id, int channel);
  nlohmann::json GpsJson(const std::string& day_iso);

  // Throws std::out_of_range for an unknown fragment.
  FragmentEntry Find(const std::string& id, int channel) const;
  // Scanned once, then kept.
  std::shared_ptr<const FragmentScan> Scan(const FragmentEntry& fragment);

 private:
  std::vector<FragmentEntry> DayFragments(const std::string& day_iso) const;

  std::string root_;
  std::unique_ptr<cli::StoreSession> session_;
  std::vector<FragmentEntry> fragments_;
  std::mutex scans_lock_;
  std::map<std::pair<std::string, int>, std::shared_ptr<const FragmentScan>> scans_;
};

}  // namespace quodex::cli::view
