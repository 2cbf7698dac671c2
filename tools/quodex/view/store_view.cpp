#include "view/store_view.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>

#include "h264.h"
#include "media/h264_stream.h"
#include "store/fragment_select.h"
#include "times.h"

namespace quodex::cli::view {

namespace {

constexpr uint64_t kDefaultFrameUs = 40000;
constexpr uint16_t kPcmFormatTag = 1;
// Points further apart than this belong to different stretches of the track.
constexpr uint64_t kTrackBreakUs = 5000000;

std::string CodecOf(std::span<const uint8_t> key_frame) {
  for (const h264::NalUnit& nal : h264::NalUnits(key_frame)) {
    if (nal.type == h264::kSps && nal.payload + 3 < nal.end) {
      char text[16];
      std::snprintf(text, sizeof text, "avc1.%02x%02x%02x", key_frame[nal.payload + 1],
                    key_frame[nal.payload + 2], key_frame[nal.payload + 3]);
      return text;
    }
  }
  return "avc1.42e01e";
}

void AddFrame(const cli::StreamFrame& frame, uint64_t* last_video, FragmentScan* scan) {
  const std::span<const uint8_t> data(frame.data, frame.size);
  if (frame.IsVideo()) {
    if (h264::IsKeyFrame(data)) {
      if (scan->key_frames.empty()) {
        scan->first_key_frame.assign(data.begin(), data.end());
      }
      scan->key_frames.push_back(frame.pts);
    }
    const uint64_t step =
        *last_video != 0 && frame.pts > *last_video ? frame.pts - *last_video : kDefaultFrameUs;
    scan->end_pts = std::max(scan->end_pts, frame.pts + step);
    if (scan->frame_us == 0 && *last_video != 0) {
      scan->frame_us = step;
    }
    *last_video = frame.pts;
  } else if (frame.kind == QUODEX_FRAME_AUDIO) {
    scan->audio = true;
  } else if (frame.kind == QUODEX_FRAME_POSITION) {
    scan->gps.push_back(cli::ToGpsPoint(frame));
  }
}

nlohmann::json PointJson(const GpsPoint& point) {
  return {point.pts, point.latitude, point.longitude, point.speed_kmh};
}

}  // namespace

std::string FragmentId(const FragmentEntry& fragment) {
  const std::string rank =
      fragment.same_second_rank > 1 ? "-" + std::to_string(fragment.same_second_rank) : "";
  return fragment.day_text + "/" + std::to_string(fragment.start_second) + rank;
}

StoreView::StoreView(const std::string& root) : root_(root) {
  session_ = std::make_unique<cli::StoreSession>(root);
  fragments_ = session_->AllFragments();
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
    if (before != previous.end() && gaps[i] && *gaps[i] > 0) {
      const FragmentEntry& p = *before->second;
      gap_list.push_back({{"channel", f.channel},
                          {"from_us", p.start_second * 1000000 + int64_t{p.duration_ms} * 1000},
                          {"to_us", start_us}});
    }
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
  for (const FragmentEntry& fragment : fragments_) {
    if (fragment.channel == channel && FragmentId(fragment) == id) {
      return fragment;
    }
  }
  throw std::out_of_range("no fragment " + id + " of channel " + std::to_string(channel));
}

std::shared_ptr<const FragmentScan> StoreView::Scan(const FragmentEntry& fragment) {
  const auto key = std::make_pair(FragmentId(fragment), fragment.channel);
  {
    const std::lock_guard<std::mutex> hold(scans_lock_);
    const auto found = scans_.find(key);
    if (found != scans_.end()) {
      return found->second;
    }
  }
  // Two requests for one fragment may both scan it, each with its own
  // reader; the first to finish is kept.
  auto scan = std::make_shared<FragmentScan>();
  {
    cli::FragmentReader reader(fragment, layout());
    scan->wave = reader.Wave();
    cli::StreamFrame frame;
    uint64_t last_video = 0;
    while (reader.Next(&frame)) {
      AddFrame(frame, &last_video, scan.get());
    }
  }
  // The browser takes the audio only as AAC, and only linear PCM is encoded.
  const WaveFormat& wave = scan->wave.format;
  scan->audio = scan->audio && wave.wFormatTag == kPcmFormatTag && wave.nChannels > 0 &&
                wave.nSamplesPerSec > 0 && (wave.wBitsPerSample == 8 || wave.wBitsPerSample == 16);
  scan->codec = CodecOf(scan->first_key_frame);
  const cli::PictureSize picture = cli::ReadPictureSize(scan->first_key_frame);
  scan->width = picture.width;
  scan->height = picture.height;
  const std::lock_guard<std::mutex> hold(scans_lock_);
  return scans_.emplace(key, std::move(scan)).first->second;
}

nlohmann::json StoreView::KeyFramesJson(const std::string& id, int channel) {
  const auto scan = Scan(Find(id, channel));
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
  // Every channel records the same positions: a fragment is read for them
  // only where no channel before it (by number) has recorded.
  auto fragments = DayFragments(day_iso);
  std::stable_sort(
      fragments.begin(), fragments.end(),
      [](const FragmentEntry& a, const FragmentEntry& b) { return a.channel < b.channel; });
  std::vector<GpsPoint> points;
  std::vector<std::pair<int64_t, int64_t>> covered;
  for (const FragmentEntry& fragment : fragments) {
    const int64_t from = fragment.start_second;
    const int64_t to = fragment.EndSecond();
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
  std::sort(points.begin(), points.end(),
            [](const GpsPoint& a, const GpsPoint& b) { return a.pts < b.pts; });
  // Where channels overlap partly, one point per half second is kept.
  nlohmann::json tracks = nlohmann::json::array();
  nlohmann::json track = nlohmann::json::array();
  uint64_t last = 0;
  for (const GpsPoint& point : points) {
    if (last != 0 && point.pts < last + 500000) {
      continue;
    }
    if (last != 0 && point.pts > last + kTrackBreakUs && !track.empty()) {
      tracks.push_back(std::move(track));
      track = nlohmann::json::array();
    }
    track.push_back(PointJson(point));
    last = point.pts;
  }
  if (!track.empty()) {
    tracks.push_back(std::move(track));
  }
  return {{"day", day_iso}, {"fields", {"pts", "lat", "lon", "kmh"}}, {"tracks", tracks}};
}

}  // namespace quodex::cli::view
