/*
 * Turns a store's fragments into the JSON the viewer asks for. The constructor takes the fragment
 * list once, and the day listings are built from it; key frames and GPS tracks also need a scan of
 * the frames, which goes through scans_ and is kept there. Those two hold a ScanCache::Serving for
 * their whole run, so that the background fill starts no further fragment meanwhile. DayJson
 * throws std::out_of_range for a day without fragments, while GpsJson gives an empty list of
 * tracks.
 */
#include "view/store_view.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <stdexcept>

#include "store/fragment_select.h"
#include "times.h"

namespace quodex::cli::view {

namespace {

// 25 frames a second, used when the scan measured no frame spacing and left frame_us at 0.
constexpr uint64_t kDefaultFrameUs = 40000;
// Points further apart than this belong to different stretches of the track.
constexpr uint64_t kTrackBreakUs = 5000000;

// The order must match the field names that GpsJson sends with the tracks.
nlohmann::json PointJson(const GpsPoint& point) {
  return {point.pts, point.latitude, point.longitude, point.speed_kmh};
}

}  // namespace

StoreView::StoreView(const std::string& root)
    : root_(root), scans_([this](const FragmentEntry& f) { return ScanFragment(f, layout()); }) {
  session_ = std::make_unique<cli::StoreSession>(root);
  fragments_ = session_->AllFragments();
  // by_id_ holds positions in fragments_, so that vector must keep its order from here on.
  // Channels can share an id, so the channel is part of the key.
  for (size_t i = 0; i < fragments_.size(); ++i) {
    by_id_.emplace(std::make_pair(FragmentId(fragments_[i]), fragments_[i].channel), i);
  }
}

void StoreView::StartBackgroundScans() {
  // Day by day, and in a day channel by channel: the lowest channel carries
  // the day's track.
  std::vector<FragmentEntry> order;
  for (size_t i : cli::ListingOrder(fragments_)) {
    order.push_back(fragments_[i]);
  }
  // Stable, so fragments of one day and channel stay in listing order.
  std::stable_sort(order.begin(), order.end(), [](const FragmentEntry& a, const FragmentEntry& b) {
    return std::make_pair(cli::RecorderDay(a), a.channel) <
           std::make_pair(cli::RecorderDay(b), b.channel);
  });
  scans_.FillInBackground(std::move(order));
}

// The recorder's days, as 'quodex days' gives them.
nlohmann::json StoreView::DaysJson() {
  nlohmann::json days = nlohmann::json::array();
  for (const cli::RecordedDay& day : cli::RecordedDays(fragments_)) {
    nlohmann::json channels = nlohmann::json::array();
    nlohmann::json recorded = nlohmann::json::object();
    for (const auto& [channel, ms] : day.recorded_ms) {
      channels.push_back(channel);
      recorded[std::to_string(channel)] = static_cast<double>(ms) / 1000.0;
    }
    days.push_back({{"day", day.day},
                    {"fragments", day.fragments.size()},
                    {"channels", channels},
                    {"recorded_s_by_channel", recorded}});
  }
  return {{"root", root_}, {"zone", cli::ZoneName()}, {"days", days}};
}

std::vector<FragmentEntry> StoreView::DayFragments(const std::string& day_iso) const {
  const std::string text = cli::DayText(day_iso);
  std::vector<FragmentEntry> fragments;
  for (size_t i : cli::ListingOrder(fragments_)) {
    if (cli::RecorderDay(fragments_[i]) == text) {
      fragments.push_back(fragments_[i]);
    }
  }
  return fragments;
}

std::set<int> StoreView::Channels() const {
  std::set<int> channels;
  for (const FragmentEntry& fragment : fragments_) {
    channels.insert(fragment.channel);
  }
  return channels;
}

nlohmann::json StoreView::DayJson(const std::string& day_iso) {
  const auto fragments = DayFragments(day_iso);
  if (fragments.empty()) {
    throw std::out_of_range("nothing recorded on " + day_iso);
  }
  const auto gaps = cli::GapsBefore(fragments);
  nlohmann::json list = nlohmann::json::array();
  nlohmann::json gap_list = nlohmann::json::array();
  std::set<int> channels;
  std::map<int, const FragmentEntry*> previous;
  for (size_t i = 0; i < fragments.size(); ++i) {
    const FragmentEntry& f = fragments[i];
    // Taken from start_second, not from start_utc_us as the text in "start" is. A fragment that
    // starts at 1611561600 and lasts 60000 ms ends at 1611561660000000.
    const int64_t start_us = f.start_second * 1000000;
    const int64_t end_us = start_us + int64_t{f.duration_ms} * 1000;
    list.push_back({{"id", FragmentId(f)},
                    {"path", f.path},
                    {"channel", f.channel},
                    {"start", cli::LocalText(f.start_utc_us)},
                    {"start_unix", f.start_second},
                    {"end", cli::LocalText(f.EndUtcUs())},
                    {"duration_s", f.duration_ms / 1000.0},
                    {"gap_before_s", gaps[i] ? nlohmann::json(*gaps[i]) : nlohmann::json()},
                    {"start_us", start_us},
                    {"end_us", end_us}});
    channels.insert(f.channel);
    const auto before = previous.find(f.channel);
    // A gap runs from the end of the channel's previous fragment to this one's start: 60000 ms
    // from second 100, then a start at 170, gives 160000000 to 170000000. Fragments that touch or
    // overlap give none.
    if (before != previous.end() && gaps[i] && *gaps[i] > 0) {
      const FragmentEntry& p = *before->second;
      gap_list.push_back({{"channel", f.channel},
                          {"from_us", p.start_second * 1000000 + int64_t{p.duration_ms} * 1000},
                          {"to_us", start_us}});
    }
    // Points into fragments, which doesn't change during the loop.
    previous[f.channel] = &f;
  }
  return {{"day", day_iso},
          // The page adds it to the library's times to show the recorder's
          // wall clock, as ls does, whatever daylight-saving time did.
          {"utc_offset_s", cli::StoreClockBias()},
          {"channels", channels},
          {"fragments", list},
          {"gaps", gap_list}};
}

FragmentEntry StoreView::Find(const std::string& id, int channel) const {
  const auto found = by_id_.find(std::make_pair(id, channel));
  if (found != by_id_.end()) {
    return fragments_[found->second];
  }
  throw std::out_of_range("no fragment " + id + " of channel " + std::to_string(channel));
}

std::shared_ptr<const FragmentScan> StoreView::Scan(const FragmentEntry& fragment) {
  return scans_.Get(fragment);
}

nlohmann::json StoreView::KeyFramesJson(const std::string& id, int channel) {
  const ScanCache::Serving serving(scans_);
  const auto scan = Scan(Find(id, channel));
  // With sound this reads, for example, video/mp4; codecs="avc1.42e01e, mp4a.40.2", the second
  // name being AAC-LC.
  std::string mime =
      "video/mp4; codecs=\"" + scan->codec + (scan->audio ? ", mp4a.40.2" : "") + "\"";
  return {{"id", id},
          {"channel", channel},
          {"key_frames", scan->key_frames},
          {"end_pts", scan->end_pts},
          {"frame_us", scan->frame_us != 0 ? scan->frame_us : kDefaultFrameUs},
          {"width", scan->width},
          {"height", scan->height},
          {"codec", scan->codec},
          {"audio", scan->audio},
          {"mime", mime}};
}

nlohmann::json StoreView::GpsJson(const std::string& day_iso) {
  const ScanCache::Serving serving(scans_);
  // Every channel records the same positions: a fragment is read for them
  // only where no channel before it (by number) has recorded.
  auto fragments = DayFragments(day_iso);
  // Lowest channel first, since the loop below lets the first channel to cover a time supply its
  // points.
  std::stable_sort(
      fragments.begin(), fragments.end(),
      [](const FragmentEntry& a, const FragmentEntry& b) { return a.channel < b.channel; });
  std::vector<GpsPoint> points;
  std::vector<std::pair<int64_t, int64_t>> covered;
  for (const FragmentEntry& fragment : fragments) {
    const int64_t from = fragment.start_second;
    const int64_t to = fragment.EndSecond();
    // Only a single span that holds the whole fragment counts. With 0 to 60 and 60 to 120 covered,
    // a fragment from 30 to 90 is still scanned, and its doubled points are thinned out below.
    const bool seen = std::any_of(covered.begin(), covered.end(), [&](const auto& span) {
      return span.first <= from && to <= span.second;
    });
    if (seen) {
      continue;
    }
    covered.emplace_back(from, to);
    const auto scan = Scan(fragment);
    points.insert(points.end(), scan->gps.begin(), scan->gps.end());
  }
  // Points were gathered channel by channel; the thinning and splitting below need them in time
  // order.
  std::sort(points.begin(), points.end(),
            [](const GpsPoint& a, const GpsPoint& b) { return a.pts < b.pts; });
  // Where channels overlap partly, one point per half second is kept.
  nlohmann::json tracks = nlohmann::json::array();
  nlohmann::json track = nlohmann::json::array();
  uint64_t last = 0;
  for (const GpsPoint& point : points) {
    // After a point kept at 10000000, one at 10400000 is dropped and one at 10500000 stays. The
    // distance is measured from the last point kept, not the last seen.
    if (last != 0 && point.pts < last + 500000) {
      continue;
    }
    // Points exactly 5 seconds apart still join: after 10000000, 15000000 continues the track and
    // 15000001 starts a new one.
    if (last != 0 && point.pts > last + kTrackBreakUs && !track.empty()) {
      tracks.push_back(std::move(track));
      track = nlohmann::json::array();
    }
    track.push_back(PointJson(point));
    last = point.pts;
  }
  // No later point closes the last stretch, so it is added here.
  if (!track.empty()) {
    tracks.push_back(std::move(track));
  }
  return {{"day", day_iso}, {"fields", {"pts", "lat", "lon", "kmh"}}, {"tracks", tracks}};
}

}  // namespace quodex::cli::view
