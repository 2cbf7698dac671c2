#include "view/scan_cache.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>

#include "h264.h"
#include "media/h264_stream.h"

namespace quodex::cli::view {

namespace {

constexpr uint64_t kDefaultFrameUs = 40000;
constexpr uint16_t kPcmFormatTag = 1;
// From linux/ioprio.h, which glibc does not wrap.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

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

}  // namespace

std::string FragmentId(const FragmentEntry& fragment) {
  const std::string rank =
      fragment.same_second_rank > 1 ? "-" + std::to_string(fragment.same_second_rank) : "";
  return fragment.day_text + "/" + std::to_string(fragment.start_second) + rank;
}

std::shared_ptr<const FragmentScan> ScanFragment(const FragmentEntry& fragment,
                                                 const cli::StoreLayout& layout) {
  auto scan = std::make_shared<FragmentScan>();
  {
    cli::FragmentReader reader(fragment, layout);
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
  // A key frame of a large picture is hundreds of kilobytes; a card's worth
  // of them would be kept for the few bytes of its SPS and PPS.
  scan->first_key_frame = h264::ParameterSets(scan->first_key_frame);
  scan->key_frames.shrink_to_fit();
  scan->gps.shrink_to_fit();
  return scan;
}

ScanCache::ScanCache(Scanner scanner) : scanner_(std::move(scanner)) {}

ScanCache::~ScanCache() {
  stopping_ = true;
  idle_.notify_all();
  if (filler_.joinable()) {
    filler_.join();
  }
}

std::shared_ptr<const FragmentScan> ScanCache::Get(const FragmentEntry& fragment) {
  const Key key(FragmentId(fragment), fragment.channel);
  std::promise<std::shared_ptr<const FragmentScan>> promise;
  std::optional<Result> earlier;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = scans_.find(key);
    if (found != scans_.end()) {
      earlier = found->second;
    } else {
      scans_.emplace(key, promise.get_future().share());
    }
  }
  if (earlier) {
    return earlier->get();  // made, or being made by another request
  }
  try {
    auto scan = scanner_(fragment);
    promise.set_value(scan);
    return scan;
  } catch (...) {
    // Those waiting learn of the failure; the next to ask tries anew.
    promise.set_exception(std::current_exception());
    const std::lock_guard<std::mutex> hold(lock_);
    scans_.erase(key);
    throw;
  }
}

bool ScanCache::Has(const FragmentEntry& fragment) {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = scans_.find(Key(FragmentId(fragment), fragment.channel));
  return found != scans_.end() &&
         found->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void ScanCache::FillInBackground(std::vector<FragmentEntry> fragments) {
  if (filler_.joinable()) {
    return;
  }
  filler_ = std::thread([this, fragments = std::move(fragments)] {
    // Linux gives each thread a nice value and an I/O class of its own; the
    // idle class reads the card only when nothing else does (where the
    // disk's scheduler knows classes).
    const auto thread = static_cast<id_t>(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, thread, 19);
    syscall(SYS_ioprio_set, kIoprioWhoProcess, thread, kIoprioClassIdle << kIoprioClassShift);
    Fill(fragments);
  });
}

void ScanCache::WaitForFill() {
  if (filler_.joinable()) {
    filler_.join();
  }
}

void ScanCache::Fill(const std::vector<FragmentEntry>& fragments) {
  for (const FragmentEntry& fragment : fragments) {
    {
      std::unique_lock<std::mutex> hold(serving_lock_);
      idle_.wait(hold, [this] { return serving_ == 0 || stopping_; });
    }
    if (stopping_) {
      return;
    }
    const Key key(FragmentId(fragment), fragment.channel);
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (scans_.count(key) != 0) {
        continue;
      }
    }
    // Scanned apart from the requests' scans: one that asks meanwhile scans
    // for itself rather than wait for a thread of the lowest priority.
    std::shared_ptr<const FragmentScan> scan;
    try {
      scan = scanner_(fragment);
    } catch (const std::exception&) {
      continue;  // asked for, the fragment answers with what went wrong
    }
    std::promise<std::shared_ptr<const FragmentScan>> made;
    made.set_value(std::move(scan));
    const std::lock_guard<std::mutex> hold(lock_);
    scans_.emplace(key, made.get_future().share());
  }
}

ScanCache::Serving::Serving(ScanCache& cache) : cache_(cache) {
  const std::lock_guard<std::mutex> hold(cache_.serving_lock_);
  ++cache_.serving_;
}

ScanCache::Serving::~Serving() {
  {
    const std::lock_guard<std::mutex> hold(cache_.serving_lock_);
    --cache_.serving_;
  }
  cache_.idle_.notify_all();
}

}  // namespace quodex::cli::view
