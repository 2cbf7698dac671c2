// What the viewer needs of each fragment before it plays it: its key frames,
// the facts of its streams and its GPS track, from one pass over its frames.
// A fragment is scanned once, by whoever asks first; the others asking wait
// for that scan. After the card loads, a thread of low priority scans the
// rest, so that a day's track and a seek's key frames are at hand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Reads every frame of the fragment. Of the first key frame only its
// parameter sets are kept: that is all a segment's header needs of it.
std::shared_ptr<const FragmentScan> ScanFragment(const FragmentEntry& fragment,
                                                 const cli::StoreLayout& layout);

class ScanCache {
 public:
  using Scanner = std::function<std::shared_ptr<const FragmentScan>(const FragmentEntry&)>;
  explicit ScanCache(Scanner scanner);
  ~ScanCache();
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;

  // Throws what the scan threw; a failed scan is tried again next time.
  std::shared_ptr<const FragmentScan> Get(const FragmentEntry& fragment);
  // Whether the fragment's scan is done (and kept).
  bool Has(const FragmentEntry& fragment);
  // Scans the fragments not yet asked for in turn, on a thread of its own at
  // the lowest CPU priority, waiting while a request is being served; once
  // only. A request never waits for this thread's scan.
  void FillInBackground(std::vector<FragmentEntry> fragments);
  // Waits until the background fill has ended; for tests.
  void WaitForFill();

  // Held while a request is served: the background fill waits meanwhile.
  class Serving {
   public:
    explicit Serving(ScanCache& cache);
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

   private:
    ScanCache& cache_;
  };

 private:
  using Key = std::pair<std::string, int>;
  using Result = std::shared_future<std::shared_ptr<const FragmentScan>>;
  void Fill(const std::vector<FragmentEntry>& fragments);

  Scanner scanner_;
  std::mutex lock_;
  std::map<Key, Result> scans_;
  std::mutex serving_lock_;
  std::condition_variable idle_;
  int serving_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread filler_;
};

}  // namespace quodex::cli::view
