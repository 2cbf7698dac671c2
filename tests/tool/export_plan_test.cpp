// Export plans over a small store of known frames, without writing a byte:
// the stretches, gaps and chapters of a range, closed gaps, a day's bounds,
// one-file and mosaic plans, and the requests refused before anything is
// opened for writing.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "export/export_plan.h"
#include "store/library_session.h"
#include "store_builder.h"
#include "times.h"
#include "usage_error.h"

namespace quodex::cli {
namespace {

namespace sb = quodex::storebuilder;

constexpr uint32_t kT0 = 1614585600;  // 2021-03-01 08:00:00 UTC
constexpr uint64_t kSecond = 1000000;
constexpr uint32_t kFrameUs = 200000;       // five pictures a second, a key frame each second
constexpr uint32_t kMidnight = 1614643200;  // 2021-03-02 00:00:00 UTC

uint64_t At(uint32_t second, uint32_t micros = 0) {
  return second * kSecond + micros;
}

// A fragment of whole seconds: five video frames a second, the first of each
// second a key frame named in the key-frame index, and a second's audio.
sb::FragmentSpec Fragment(uint32_t start, uint32_t seconds) {
  sb::FragmentSpec fragment;
  fragment.start_time = start;
  fragment.end_time = start + seconds;
  for (uint32_t s = 0; s < seconds; ++s) {
    for (uint32_t k = 0; k < 5; ++k) {
      const bool key = k == 0;
      if (key) {
        fragment.key_frames.push_back({static_cast<int>(fragment.frames.size()), 0, start + s, 0});
      }
      sb::FrameSpec video;
      video.frame_rate = 5;
      video.seconds = start + s;
      video.microseconds = k * kFrameUs;
      video.payload = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41), 1};
      fragment.frames.push_back(video);
    }
    sb::FrameSpec audio;
    audio.frame_type = 3;
    audio.seconds = start + s;
    audio.microseconds = 100000;
    audio.payload.assign(8 + 640, 0);
    fragment.frames.push_back(audio);
  }
  return fragment;
}

// Channel 1: 08:00:00 and 08:00:10 back to back, 08:10:00 after a gap, 08:50
// after one longer than MP4 keeps, and one across midnight. Channel 2:
// 08:00:00 and 08:10:00 for 20 s.
sb::StoreSpec Card() {
  sb::StoreSpec card;
  sb::DataFileSpec one;
  one.file_no = 1;
  one.fragments = {Fragment(kT0, 10), Fragment(kT0 + 10, 10), Fragment(kT0 + 600, 10),
                   Fragment(kT0 + 3000, 10), Fragment(kMidnight - 5, 10)};
  sb::DataFileSpec two;
  two.file_no = 2;
  two.fragments = {Fragment(kT0, 10), Fragment(kT0 + 600, 20)};
  card.data_files = {one, two};
  card.index = {{1, 1, kT0, kMidnight + 5}, {2, 2, kT0, kT0 + 620}};
  return card;
}

class ExportPlanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    UseZone("UTC");
    char pattern[] = "/tmp/quodex-plan-XXXXXX";
    folder_ = mkdtemp(pattern);
    std::filesystem::create_directory(folder_ + "/store");
    ASSERT_TRUE(sb::WriteStore(Card(), folder_ + "/store"));
    session_ = new StoreSession(folder_ + "/store");
  }
  static void TearDownTestSuite() {
    delete session_;
    std::filesystem::remove_all(folder_);
  }

  static ExportRequest Range(const std::string& from, const std::string& to,
                             const std::string& output = "drive.mkv") {
    ExportRequest request;
    request.root = folder_ + "/store";
    request.from = from;
    request.to = to;
    request.output = folder_ + "/" + output;
    return request;
  }

  static ExportPlan Plan(ExportRequest request, std::vector<int> channels = {1}) {
    request.query.channels = std::move(channels);
    return PlanExport(*session_, request);
  }

  static std::string folder_;
  static StoreSession* session_;
};

std::string ExportPlanTest::folder_;
StoreSession* ExportPlanTest::session_ = nullptr;

struct StretchCase {
  const char* name;
  const char* gaps;
  std::vector<Stretch> stretches;
  std::vector<int64_t> chapter_starts_s;
  int64_t last_chapter_end_s;
};

// 08:00:02 to 08:10:05 starts at the key frame of 08:00:02 and runs over the
// gap after 08:00:20; closed, the gap's 580 s are taken out of what follows.
TEST_F(ExportPlanTest, StretchesGapsAndChaptersOfARange) {
  const std::vector<StretchCase> cases = {
      {"kept",
       "keep",
       {{At(kT0 + 2), At(kT0 + 10), 0},
        {At(kT0 + 10), At(kT0 + 20), 0},
        {At(kT0 + 600), At(kT0 + 610), 0}},
       {0, 8, 598},
       603},
      {"closed",
       "close",
       {{At(kT0 + 2), At(kT0 + 10), 0},
        {At(kT0 + 10), At(kT0 + 20), 0},
        {At(kT0 + 600), At(kT0 + 610), 580 * kSecond}},
       {0, 8, 18},
       23},
  };
  for (const StretchCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExportRequest request = Range("2021-03-01T08:00:02Z", "2021-03-01T08:10:05Z");
    request.gaps = c.gaps;
    const ExportPlan plan = Plan(request);
    ASSERT_EQ(plan.channels.size(), 1u);
    const ChannelExport& channel = plan.channels[0];
    EXPECT_EQ(channel.start_pts, At(kT0 + 2));
    EXPECT_EQ(plan.origin_pts, At(kT0 + 2));
    ASSERT_EQ(channel.stretches.size(), c.stretches.size());
    for (size_t i = 0; i < c.stretches.size(); ++i) {
      EXPECT_EQ(channel.stretches[i].first_pts, c.stretches[i].first_pts) << i;
      EXPECT_EQ(channel.stretches[i].end_pts, c.stretches[i].end_pts) << i;
      EXPECT_EQ(channel.stretches[i].shift_us, c.stretches[i].shift_us) << i;
    }
    ASSERT_EQ(channel.gaps.size(), 1u);
    EXPECT_EQ(channel.gaps[0].from_pts, At(kT0 + 20));
    EXPECT_EQ(channel.gaps[0].to_pts, At(kT0 + 600));
    ASSERT_EQ(channel.chapters.size(), c.chapter_starts_s.size());
    for (size_t i = 0; i < c.chapter_starts_s.size(); ++i) {
      EXPECT_EQ(channel.chapters[i].start_us, c.chapter_starts_s[i] * 1000000) << i;
    }
    // The first chapter starts at the key frame the clip starts at.
    EXPECT_EQ(channel.chapters.front().title, "2021-03-01T08:00:02+00:00");
    EXPECT_EQ(channel.chapters.back().title, "2021-03-01T08:10:00+00:00");
    EXPECT_EQ(channel.chapters.back().end_us, c.last_chapter_end_s * 1000000);
    // A frame after the gap lands where the stretch's shift puts it.
    EXPECT_EQ(channel.OutputPts(At(kT0 + 601)), At(kT0 + 601) - c.stretches[2].shift_us);
    EXPECT_EQ(channel.frame_step_us, kFrameUs);
    EXPECT_EQ(channel.start_key_frame[4], 0x65);
    EXPECT_EQ(channel.sources, std::vector<std::string>{folder_ + "/store/STV00001.DAT"});
  }
}

// A day's bounds take every fragment that overlaps it, the one across
// midnight in both days, and the last chapter ends at the day's end.
TEST_F(ExportPlanTest, ADayTakesWhatOverlapsIt) {
  const auto [first_from, first_to] = DayBounds("2021-03-01");
  ExportRequest request = Range(first_from, first_to);
  const ExportPlan first = Plan(request);
  EXPECT_EQ(first.channels[0].frames.fragments.size(), 5u);
  EXPECT_EQ(first.channels[0].gaps.size(), 3u);
  EXPECT_EQ(first.channels[0].chapters.back().end_us,
            static_cast<int64_t>(At(kMidnight) - first.origin_pts));

  const auto [from, to] = DayBounds("2021-03-02");
  const ExportPlan second = Plan(Range(from, to));
  ASSERT_EQ(second.channels[0].frames.fragments.size(), 1u);
  // It starts at the key frame at midnight, and so does its chapter.
  EXPECT_EQ(second.channels[0].start_pts, At(kMidnight));
  EXPECT_EQ(second.channels[0].chapters.front().title, "2021-03-02T00:00:00+00:00");
  EXPECT_TRUE(second.channels[0].gaps.empty());
}

// Channels in files of their own get NAME-chN; in one file or a mosaic the
// first channel's output is the only name, and with closed gaps only the
// gap every channel has is closed.
TEST_F(ExportPlanTest, OneFileAndMosaicPlans) {
  const ExportPlan separate = Plan(Range("2021-03-01T08:00:00Z", "2021-03-01T08:10:15Z"), {1, 2});
  ASSERT_EQ(separate.channels.size(), 2u);
  EXPECT_EQ(separate.channels[0].output.path, folder_ + "/drive-ch1.mkv");
  EXPECT_EQ(separate.channels[1].output.path, folder_ + "/drive-ch2.mkv");
  EXPECT_EQ(separate.channels[1].sidecar.path, folder_ + "/drive-ch2.mkv.json");

  for (const bool mosaic : {false, true}) {
    SCOPED_TRACE(mosaic ? "mosaic" : "one file");
    ExportRequest request = Range("2021-03-01T08:00:00Z", "2021-03-01T08:10:15Z");
    request.gaps = "close";
    (mosaic ? request.mosaic : request.one_file) = true;
    const ExportPlan plan = Plan(request, {1, 2});
    ASSERT_EQ(plan.channels.size(), 2u);
    EXPECT_EQ(plan.channels[0].output.path, folder_ + "/drive.mkv");
    EXPECT_TRUE(plan.channels[1].output.path.empty());
    EXPECT_TRUE(plan.channels[1].sidecar.path.empty());
    EXPECT_EQ(plan.channels[1].audio, mosaic ? AudioMode::kNone : AudioMode::kPcm);
    // Channel 1 covers to 08:00:20, channel 2 to 08:00:10: the gap both have
    // is the 580 s from 08:00:20.
    EXPECT_EQ(plan.channels[0].stretches[2].shift_us, 580 * kSecond);
    EXPECT_EQ(plan.channels[1].stretches[1].shift_us, 580 * kSecond);
    EXPECT_EQ(plan.origin_pts, At(kT0));
  }
}

struct RefusalCase {
  const char* name;
  std::string from;
  std::string to;
  std::string output;
  std::vector<int> channels;
  void (*change)(ExportRequest&);
  bool usage;        // UsageError, else std::runtime_error
  const char* says;  // part of the message
};

TEST_F(ExportPlanTest, RefusedBeforeAnythingIsWritten) {
  const std::string from = "2021-03-01T08:00:00Z";
  const std::string to = "2021-03-01T08:10:15Z";
  const std::vector<RefusalCase> cases = {
      {"to before from",
       to,
       from,
       "d.mkv",
       {1},
       [](ExportRequest&) {},
       true,
       "--to must lie after"},
      {"nothing there",
       "2021-03-01T12:00:00Z",
       "2021-03-01T12:05:00Z",
       "d.mkv",
       {1},
       [](ExportRequest&) {},
       false,
       "recorded nothing"},
      {"two channels to stdout",
       from,
       to,
       "-",
       {1, 2},
       [](ExportRequest&) {},
       true,
       "-o - writes one"},
      {"one file as mp4",
       from,
       to,
       "d.mp4",
       {1, 2},
       [](ExportRequest& r) { r.one_file = true; },
       true,
       "--one-file writes .mkv"},
      {"pcm in mp4", from, to, "d.mp4", {1}, [](ExportRequest&) {}, true, "MP4 cannot carry"},
      {"aac in mkv",
       from,
       to,
       "d.mkv",
       {1},
       [](ExportRequest& r) { r.audio = "aac"; },
       true,
       "--audio aac goes with"},
      {"telemetry in raw",
       from,
       to,
       "d.h264",
       {1},
       [](ExportRequest& r) { r.telemetry = true; },
       true,
       "--telemetry adds"},
      {"format with a file",
       from,
       to,
       "d.mkv",
       {1},
       [](ExportRequest& r) { r.format = "ts"; },
       true,
       "--format goes with -o -"},
      {"sidecar and no sidecar",
       from,
       to,
       "d.mkv",
       {1},
       [](ExportRequest& r) {
         r.sidecar = "s.json";
         r.no_sidecar = true;
       },
       true,
       "exclude each other"},
      {"gps of another kind",
       from,
       to,
       "d.mkv",
       {1},
       [](ExportRequest& r) { r.gps = "d.txt"; },
       true,
       "the GPS track is written as"},
      {"a gap MP4 cannot keep",
       "2021-03-01T08:00:00Z",
       "2021-03-01T08:51:00Z",
       "d.mp4",
       {1},
       [](ExportRequest& r) { r.audio = "none"; },
       false,
       "longer than MP4 and MOV can keep"},
      {"inside the store", from, to, "store/d.mkv", {1}, [](ExportRequest&) {}, false, "store"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExportRequest request = Range(c.from, c.to, c.output);
    if (c.output == "-") {
      request.output = "-";
    }
    c.change(request);
    try {
      Plan(request, c.channels);
      ADD_FAILURE() << "planned";
    } catch (const UsageError& error) {
      EXPECT_TRUE(c.usage) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    } catch (const std::runtime_error& error) {
      EXPECT_FALSE(c.usage) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
  // Closing the gaps makes that range fit.
  ExportRequest closed = Range("2021-03-01T08:00:00Z", "2021-03-01T08:51:00Z", "d.mp4");
  closed.audio = "none";
  closed.gaps = "close";
  EXPECT_EQ(Plan(closed).channels[0].gaps.size(), 2u);
}

}  // namespace
}  // namespace quodex::cli
