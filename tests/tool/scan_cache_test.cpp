// The viewer's fragment scans: made once however many ask at once, a failure
// not kept, the background fill held back while a request is served, and
// what the viewer answers from the scans the same as the frames read
// directly, a damaged fragment included.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "h264.h"
#include "store_builder.h"
#include "times.h"
#include "view/scan_cache.h"
#include "view/store_view.h"

namespace quodex::cli::view {
namespace {

namespace sb = quodex::storebuilder;

constexpr uint32_t kT0 = 1614585600;  // 2021-03-01 08:00:00 UTC

// Entries made here differ only in channel and start second, so those two alone must tell
// fragments apart in the cache.
FragmentEntry Entry(int channel, int64_t start) {
  FragmentEntry entry;
  entry.channel = channel;
  entry.start_second = start;
  entry.day_text = "20210301";
  return entry;
}

// Two rounds of four threads ask for the same fragment: in the first the scan throws, in the
// second it succeeds.
TEST(ScanCache, OneScanForRequestsAtOnceAndNoneKeptOfAFailure) {
  std::atomic<int> scans{0};
  std::atomic<int> asking{0};
  std::atomic<bool> fail{true};
  // The scan lasts until every asker has asked.
  ScanCache cache([&](const FragmentEntry&) -> std::shared_ptr<const FragmentScan> {
    ++scans;
    // The count reaches 4 in the first round and 8 in the second, so the same test serves both
    // without a reset. A scan of the second round starts with the count at 5 or more, since its
    // asker has already counted itself.
    while (asking % 4 != 0) {
      std::this_thread::yield();
    }
    // An asker counts itself just before it calls Get, so the last one may not be inside yet. The
    // pause gives it time to join the running scan.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fail) {
      throw std::runtime_error("unreadable");
    }
    return std::make_shared<FragmentScan>();
  });
  const FragmentEntry fragment = Entry(0, kT0);
  std::vector<std::thread> askers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      ++asking;
      try {
        cache.Get(fragment);
      } catch (const std::runtime_error&) {
        ++failed;
      }
    });
  }
  for (std::thread& asker : askers) {
    asker.join();
  }
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(failed, 4) << "those waiting learn of the failure";
  EXPECT_FALSE(cache.Has(fragment));

  // All threads of the first round are joined by now, so no scan of theirs can see the change.
  fail = false;
  std::vector<std::shared_ptr<const FragmentScan>> got(4);
  askers.clear();
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing its own. Each thread writes
    // a different element, so the vector needs no lock.
    askers.emplace_back([&, i] {
      ++asking;
      got[static_cast<size_t>(i)] = cache.Get(fragment);
    });
  }
  for (std::thread& asker : askers) {
    asker.join();
  }
  EXPECT_EQ(scans, 2) << "tried anew after the failure, once";
  for (const auto& scan : got) {
    // These are pointers, so equality means the one scan object is shared, not merely that the
    // scans are alike.
    EXPECT_EQ(scan, got[0]);
  }
  EXPECT_TRUE(cache.Has(fragment));
}

TEST(ScanCache, TheFillWaitsWhileARequestIsServed) {
  std::atomic<int> scans{0};
  ScanCache cache([&](const FragmentEntry& f) -> std::shared_ptr<const FragmentScan> {
    ++scans;
    if (f.start_second == kT0 + 60) {
      throw std::runtime_error("unreadable");
    }
    return std::make_shared<FragmentScan>();
  });
  const std::vector<FragmentEntry> fragments = {Entry(0, kT0), Entry(0, kT0 + 60), Entry(1, kT0)};
  // Scanned ahead of the fill, so the count stands at 1 and the fill has one fragment to skip.
  cache.Get(fragments[2]);
  {
    // The request counts as being served until this object goes out of scope. The fill is started
    // meanwhile, and the count must stay at 1.
    const ScanCache::Serving serving(cache);
    cache.FillInBackground(fragments);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(scans, 1);
  }
  // The wait stands outside the block, since the fill is held back for as long as the serving
  // object lives.
  cache.WaitForFill();
  // One scan from the direct request and two from the fill, of which the one at kT0 + 60 throws.
  EXPECT_EQ(scans, 3) << "the scan made before is not made again";
  EXPECT_TRUE(cache.Has(fragments[0]));
  EXPECT_FALSE(cache.Has(fragments[1])) << "a failure ends no fill";
  EXPECT_TRUE(cache.Has(fragments[2]));
}

// A key frame a second of five pictures, audio and a position a second
// along a line; channel 0 from kT0 for two minutes, channel 1 beside it and a
// minute more, whose last fragment has a frame of an impossible size in its
// middle.
std::vector<uint8_t> KeyFrame() {
  return {0,    0, 0, 1, 0x09, 0x10, 0,    0,    0,    1, 0x67, 0x42, 0xc0, 0x1e, 0xda, 0x05, 0x07,
          0xe4, 0, 0, 0, 1,    0x68, 0xce, 0x3c, 0x80, 0, 0,    0,    1,    0x65, 0x88, 0x84, 0x21};
}

// A second gives five pictures, five audio frames and one position, so 11 frames, and an undamaged
// fragment holds 660.
sb::FragmentSpec Fragment(uint32_t start, bool damaged) {
  sb::FragmentSpec fragment;
  fragment.start_time = start;
  fragment.end_time = start + 60;
  for (uint32_t s = 0; s < 60; ++s) {
    for (uint32_t k = 0; k < 5; ++k) {
      const uint32_t micros = k * 200000;
      if (k == 0) {
        // The frame count is the index the picture is about to get, so this must come before the
        // picture is added: 0 for the first second, 11 for the next.
        fragment.key_frames.push_back({static_cast<int>(fragment.frames.size()), 0, start + s, 0});
      }
      std::vector<uint8_t> video = KeyFrame();
      if (k != 0) {
        // The second and the picture's number go into the bytes, so no two of these pictures in a
        // fragment are alike.
        video = {0, 0, 0, 1, 0x41, 0x9a, static_cast<uint8_t>(s), static_cast<uint8_t>(k)};
      }
      fragment.frames.push_back({1, 5, start + s, micros, video, {}});
      fragment.frames.push_back({3, 5, start + s, micros, std::vector<uint8_t>(168, 0x55), {}});
      if (k == 0) {
        std::vector<uint8_t> position(32, 0);
        position[4] = static_cast<uint8_t>(30 + s % 20);
        // The offset counts from kT0 rather than from the fragment's start, so the line runs on
        // from one fragment to the next, and both channels have the same place at the same second.
        const float longitude = 113.95f + 0.0001f * static_cast<float>(start - kT0 + s);
        const float latitude = 22.54f + 0.00005f * static_cast<float>(start - kT0 + s);
        std::memcpy(&position[8], &longitude, 4);
        std::memcpy(&position[12], &latitude, 4);
        fragment.frames.push_back({4, 5, start + s, micros, position, {}});
      }
      if (damaged && s == 30 && k == 2) {
        // The frame holds three bytes but is given a size of 0x7fffff00. It follows the third
        // picture of second 30, so the position and key frame of that second come before it.
        fragment.frames.push_back({1, 5, start + s, micros + 1000, {1, 2, 3}, 0x7fffff00});
      }
    }
  }
  return fragment;
}

class ScanStoreTest : public testing::Test {
 protected:
  // The store is built once for the suite, and the zone is set so that the day asked for does not
  // depend on the machine's.
  static void SetUpTestSuite() {
    UseZone("UTC");
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quodex-scans-XXXXXX";
    folder_ = mkdtemp(pattern);
    sb::StoreSpec store;
    sb::DataFileSpec zero{1, {Fragment(kT0, false), Fragment(kT0 + 60, false)}, {}, {}};
    sb::DataFileSpec one{
        2, {Fragment(kT0, false), Fragment(kT0 + 60, false), Fragment(kT0 + 120, true)}, {}, {}};
    store.data_files = {zero, one};
    // The spans cover the one-minute fragments of each file: two for channel 0, three for channel
    // 1.
    store.index = {{0, 1, kT0, kT0 + 120}, {1, 2, kT0, kT0 + 180}};
    ASSERT_TRUE(sb::WriteStore(store, folder_));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  static std::string folder_;
};

std::string ScanStoreTest::folder_;

using Point = std::tuple<uint64_t, double, double, double>;

// Every position frame of the fragments, read with a reader of their own.
std::map<uint64_t, Point> PositionsReadDirectly(StoreView& store) {
  // Keyed by time, and emplace keeps the first entry. The minutes that both channels cover thus
  // count once.
  std::map<uint64_t, Point> points;
  const nlohmann::json day = store.DayJson("2021-03-01");
  for (const auto& f : day["fragments"]) {
    const FragmentEntry fragment = store.Find(f["id"].get<std::string>(), f["channel"].get<int>());
    FragmentReader reader(fragment, store.layout());
    StreamFrame frame;
    while (reader.Next(&frame)) {
      if (frame.kind == QUODEX_FRAME_POSITION) {
        const GpsPoint p = ToGpsPoint(frame);
        points.emplace(p.pts, Point{p.pts, p.latitude, p.longitude, p.speed_kmh});
      }
    }
  }
  return points;
}

TEST_F(ScanStoreTest, TheTrackAndKeyFramesFromTheScansAreThoseOfTheFrames) {
  StoreView store(folder_);
  store.StartBackgroundScans();
  // Waiting here makes the answers below come after the fill has ended.
  store.scans().WaitForFill();
  const nlohmann::json gps = store.GpsJson("2021-03-01");
  std::map<uint64_t, Point> served;
  for (const auto& track : gps["tracks"]) {
    for (const auto& p : track) {
      const auto pts = p[0].get<uint64_t>();
      served.emplace(pts, Point{pts, p[1].get<double>(), p[2].get<double>(), p[3].get<double>()});
    }
  }
  const std::map<uint64_t, Point> direct = PositionsReadDirectly(store);
  // The doubles are compared exactly, without a tolerance.
  EXPECT_EQ(served, direct);
  EXPECT_LT(direct.size(), 180u) << "the damaged fragment is read only up to its damage";
  // The first two minutes give 120 positions and the damaged one 31, for seconds 0 to 30, which
  // makes 151.
  EXPECT_GT(direct.size(), 150u);

  const nlohmann::json day = store.DayJson("2021-03-01");
  for (const auto& f : day["fragments"]) {
    const FragmentEntry fragment = store.Find(f["id"].get<std::string>(), f["channel"].get<int>());
    SCOPED_TRACE(f.dump());
    std::vector<uint64_t> keys;
    std::vector<uint8_t> first;
    FragmentReader reader(fragment, store.layout());
    StreamFrame frame;
    while (reader.Next(&frame)) {
      const std::span<const uint8_t> data(frame.data, frame.size);
      if (frame.IsVideo() && h264::IsKeyFrame(data)) {
        if (keys.empty()) {
          // Copied out, because data only views the bytes of the current frame and the reader
          // moves on.
          first.assign(data.begin(), data.end());
        }
        keys.push_back(frame.pts);
      }
    }
    const nlohmann::json answer =
        store.KeyFramesJson(f["id"].get<std::string>(), f["channel"].get<int>());
    // Times and order must both match. For the damaged fragment these are the key frames ahead of
    // the damage.
    EXPECT_EQ(answer["key_frames"].get<std::vector<uint64_t>>(), keys);
    EXPECT_EQ(answer["codec"], "avc1.42c01e");
    EXPECT_EQ(answer["width"], 320);
    EXPECT_EQ(answer["height"], 240);
    // The parameter sets kept are those a segment's header is made from.
    const auto scan = store.Scan(fragment);
    EXPECT_EQ(h264::ParameterSets(scan->first_key_frame), h264::ParameterSets(first));
    // The scan keeps less than the whole key frame, so the full frame cannot be taken from it.
    EXPECT_LT(scan->first_key_frame.size(), first.size());
  }
}

}  // namespace
}  // namespace quodex::cli::view
