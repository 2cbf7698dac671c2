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
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/library_session.h"
#include "view/scan_cache.h"

namespace quodex::cli::view {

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
  // Scans every fragment in the background, a day's GPS track first.
  void StartBackgroundScans();
  // Its ScanCache::Serving, held while a request is served, holds the
  // background scans back.
  ScanCache& scans() { return scans_; }

 private:
  std::vector<FragmentEntry> DayFragments(const std::string& day_iso) const;

  std::string root_;
  std::unique_ptr<cli::StoreSession> session_;
  std::vector<FragmentEntry> fragments_;
  std::map<std::pair<std::string, int>, size_t> by_id_;  // id and channel
  ScanCache scans_;
};

}  // namespace quodex::cli::view
