// Fragments named by id, virtual path, a time inside them, a range or a day,
// and the gaps between a channel's fragments.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "store/fragment_select.h"
#include "times.h"

namespace quodex::cli {
namespace {

// Checks how stored fragments are looked up and measured, on hand-built entries rather than a
// store on disk. Entry makes one fragment and Store a fixed set of six with deliberate collisions;
// the tests pass these to the id, listing, resolving, range and gap functions and compare the
// results with literal tables. The day-parsing test needs no entries. Expected ids and times hold
// only under the zone set when the entries are built, so the fixture sets UTC before each test.
constexpr int64_t k0800 = 1611561600;  // 2021-01-25 08:00:00 on the recorder's clock

// The library's entry for a fragment under root, in UTC (no bias).
FragmentEntry Entry(const std::string& root, int channel, int64_t start, uint32_t seconds) {
  const std::string day = RecorderClock(start, "%Y%m%d");
  // The file name is the start second, so fragments of one root that start together share a path
  // whatever their channel. The length is given in seconds but stored in milliseconds, and the
  // instant is worked out from microseconds.
  return {root + "\\" + day + "\\" + std::to_string(start) + ".dat",
          channel,
          start,
          seconds * 1000,
          day,
          ReadingInstant(start * 1000000).utc_us};
}

// Two channels from 08:00, a second fragment of channel 1 in the same
// second, channel 1 again at 08:00:20 and the next day.
std::vector<FragmentEntry> Store(const std::string& root) {
  // Offset 86399 is 07:59:59 on the next day and 90000 is 09:00:00, so both carry the day
  // 20210126. The third entry differs from the first only in its length, 5 seconds against 20.
  return {Entry(root, 1, k0800, 20),         Entry(root, 2, k0800, 20),
          Entry(root, 1, k0800, 5),          Entry(root, 1, k0800 + 20, 20),
          Entry(root, 1, k0800 + 86399, 10), Entry(root, 1, k0800 + 90000, 10)};
}

// Keeps order and duplicates, so a query that wrongly returned both channel 1 fragments of
// 08:00:00 would give 1, 1, 2 and not match 1, 2.
std::vector<int> Channels(const std::vector<FragmentEntry>& fragments) {
  std::vector<int> channels;
  for (const FragmentEntry& fragment : fragments) {
    channels.push_back(fragment.channel);
  }
  return channels;
}

class FragmentSelect : public ::testing::Test {
 protected:
  void SetUp() override { UseZone("UTC"); }
};

TEST_F(FragmentSelect, IdsAreTheRecordersDayAndStart) {
  // The suffix counts within a channel: channel 2 shares the plain id with channel 1's first
  // fragment, and only channel 1's second one gets -2.
  EXPECT_EQ(FragmentIds(Store("card")),
            (std::vector<std::string>{"20210125/080000", "20210125/080000", "20210125/080000-2",
                                      "20210125/080020", "20210126/075959", "20210126/090000"}));
  // The same in every zone: the library's times move with the bias, the ids do not.
  const std::vector<std::string> in_utc = FragmentIds(Store("card"));
  // Built while the zone is still UTC; after the switch only the start seconds are moved by the
  // bias, which is what the ids must absorb.
  std::vector<FragmentEntry> shifted = Store("card");
  UseZone("Asia/Tokyo");
  for (FragmentEntry& fragment : shifted) {
    fragment.start_second -= StoreClockBias();
  }
  EXPECT_EQ(FragmentIds(shifted), in_utc);
}

TEST_F(FragmentSelect, ListsByStartThenChannel) {
  // Given in reverse on both keys, so neither the input order nor a sort by channel first would
  // pass.
  std::vector<FragmentEntry> all = {Entry("card", 2, k0800 + 20, 20), Entry("card", 2, k0800, 20),
                                    Entry("card", 1, k0800 + 20, 20), Entry("card", 1, k0800, 20)};
  std::vector<std::string> order;
  for (const ListedFragment& listed : ListFragments(all)) {
    order.push_back(listed.id + "@" + std::to_string(listed.fragment.channel));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"20210125/080000@1", "20210125/080000@2",
                                             "20210125/080020@1", "20210125/080020@2"}));
}

// A query holds a path or id, the wanted channels and a time. An empty channel list accepts every
// channel, and an empty string leaves that part out.
struct QueryRow {
  FragmentQuery query;
  std::vector<int> channels;  // of the fragments found
  const char* error;          // or the message that refuses the query
  bool usage = false;         // refused as std::invalid_argument
};

TEST_F(FragmentSelect, ResolvesIdsPathsAndTimes) {
  // A plain id or a path shared by several fragments gives one per channel, never the -2 fragment,
  // which needs its own id. A time with an offset is converted first: 07:00:05-01:00 is 08:00:05
  // UTC.
  const std::vector<QueryRow> rows = {
      {{"20210125/080000", {}, ""}, {1, 2}, nullptr},
      {{"20210125/080000", {2}, ""}, {2}, nullptr},
      {{"20210125/080020", {}, ""}, {1}, nullptr},
      {{"card\\20210125\\1611561600.dat", {}, ""}, {1, 2}, nullptr},
      {{"card/20210125/1611561600.dat", {1}, ""}, {1}, nullptr},
      {{"card/\\20210125\\1611561600.dat", {}, ""}, {1, 2}, nullptr},
      {{"", {}, "2021-01-25T08:00:05"}, {1, 2}, nullptr},
      {{"", {2}, "2021-01-25T07:00:05-01:00"}, {2}, nullptr},
      {{"20210125/080000", {3}, ""}, {}, "it has channels 1, 2 (choose with --channel)"},
      {{"20210125/080020", {2}, ""}, {}, "it has channel 1 (choose with --channel)"},
      {{"20210125/080000-2", {}, ""}, {1}, nullptr},
      {{"20210125/080001", {}, ""}, {}, "no such fragment"},
      {{"other\\20210125\\1611561600.dat", {}, ""}, {}, "no such fragment"},
      {{"card\\20210125\\1611561600.dat.bak", {}, ""}, {}, "no such fragment"},
      {{"", {9}, "2021-01-25T08:00:05"}, {}, "no fragment of channel 9 is recording"},
      {{"", {}, "2021-01-25T12:00:00"}, {}, "no fragment is recording at"},
      {{"20210125/080000", {}, "2021-01-25T08:00:05"},
       {},
       "give a FRAGMENT or --at, not both",
       true},
      {{"", {1}, ""}, {}, "name a fragment by its virtual path or its id", true},
      {{"", {1}, "08:00"}, {}, "is not an ISO 8601 time", true},
  };
  const std::vector<FragmentEntry> all = Store("card");
  for (const QueryRow& row : rows) {
    const std::string name = row.query.path + " at '" + row.query.at + "'";
    try {
      EXPECT_EQ(Channels(ResolveFragments(all, row.query)), row.channels) << name;
      // Reached only when nothing was thrown, so a row that expects a refusal fails here.
      EXPECT_EQ(row.error, nullptr) << name;
    } catch (const std::invalid_argument& error) {
      EXPECT_TRUE(row.usage) << name << ": " << error.what();
      // The row holds just a part of the message. A row without an error has a null pointer, which
      // must not reach find, hence the substitute text.
      EXPECT_NE(std::string(error.what()).find(row.error ? row.error : "?"), std::string::npos)
          << name << ": " << error.what();
    } catch (const std::runtime_error& error) {
      EXPECT_FALSE(row.usage) << name << ": " << error.what();
      EXPECT_NE(std::string(error.what()).find(row.error ? row.error : "?"), std::string::npos)
          << name << ": " << error.what();
    }
  }
}

// The root of a virtual path in any spelling of the same folder.
TEST_F(FragmentSelect, TakesTheRootInAnyEquivalentSpelling) {
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("quodex-tool-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(base / "card");
  // The relative spellings below resolve against the working directory, which belongs to the whole
  // process, so it is put back before the folder is removed.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(base);
  const std::string absolute = (base / "card").string();
  const std::vector<FragmentEntry> all = Store(absolute);
  for (const std::string& root :
       {absolute, absolute + "/", absolute + "\\", std::string("card"), std::string("./card/"),
        std::string("../") + base.filename().string() + "/card"}) {
    // The file name 1611561620 is 08:00:20, a start that only one fragment has, so the
    // single-result lookup is unambiguous.
    const FragmentQuery query{root + "\\20210125\\1611561620.dat", {}, ""};
    EXPECT_EQ(ResolveFragment(all, query).start_second, k0800 + 20) << root;
  }
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(base);
}

struct RangeRow {
  int channel;
  int64_t from;  // seconds after 08:00
  int64_t to;
  std::vector<int64_t> starts;  // seconds after 08:00
};

TEST_F(FragmentSelect, RangesTakeEveryOverlappingFragment) {
  // Both the range and the fragments leave out their end. From 20 to 21 finds only the fragment
  // starting at 20, because the first ends there; from 40 to 86399 finds nothing, as one fragment
  // ends at 40 and the next starts at 86399.
  const std::vector<RangeRow> rows = {
      {1, 0, 40, {0, 0, 20}}, {1, 19, 21, {0, 20}},       {1, 20, 21, {20}}, {1, 40, 86399, {}},
      {2, 0, 86400 * 2, {0}}, {1, 86400, 86401, {86399}}, {1, -10, 0, {}},   {3, 0, 86400, {}},
  };
  const std::vector<FragmentEntry> all = Store("card");
  for (const RangeRow& row : rows) {
    std::vector<int64_t> starts;
    for (const FragmentEntry& fragment : FragmentsInRange(
             all, row.channel, (k0800 + row.from) * 1000000, (k0800 + row.to) * 1000000)) {
      starts.push_back(fragment.start_second - k0800);
    }
    EXPECT_EQ(starts, row.starts) << "channel " << row.channel << " " << row.from << ".." << row.to;
  }
}

TEST_F(FragmentSelect, GapsAreCountedPerChannel) {
  const std::vector<FragmentEntry> fragments = {
      Entry("card", 1, k0800, 20), Entry("card", 2, k0800 + 5, 20),
      Entry("card", 1, k0800 + 20, 20), Entry("card", 1, k0800 + 320, 20),
      Entry("card", 2, k0800 + 10, 5)};
  const std::vector<std::optional<int64_t>> gaps = GapsBefore(fragments);
  // A gap runs from the end of the channel's previous fragment to the start of this one, with no
  // value for its first. Channel 1 ends at 40 and resumes at 320, giving 280; channel 2 ends at 25
  // but starts again at 10, giving -15 for the overlap.
  EXPECT_EQ(gaps, (std::vector<std::optional<int64_t>>{std::nullopt, std::nullopt, 0, 280, -15}));
}

TEST_F(FragmentSelect, DaysInEitherFormOnly) {
  const std::vector<std::pair<const char*, const char*>> good = {
      {"2021-01-25", "20210125"}, {"20210125", "20210125"}, {"2020-02-29", "20200229"}};
  for (const auto& [day, text] : good) {
    EXPECT_EQ(DayText(day), text);
  }
  // The second bound is the following day, carried over month and year ends, and both come back
  // with dashes even when the input has none.
  EXPECT_EQ(DayBounds("2021-12-31"),
            std::make_pair(std::string("2021-12-31"), std::string("2022-01-01")));
  EXPECT_EQ(DayBounds("20200228").second, "2020-02-29");
  // Besides foreign formats, these cover dates the calendar lacks (29 February in a common year,
  // month 13), a trailing character and empty text.
  for (const char* day :
       {"25.01.2021", "2021-02-29", "2021-13-01", "2021-01-25x", "", "yesterday"}) {
    EXPECT_THROW(DayText(day), std::invalid_argument) << day;
    EXPECT_THROW(DayBounds(day), std::invalid_argument) << day;
  }
}

}  // namespace
}  // namespace quodex::cli
