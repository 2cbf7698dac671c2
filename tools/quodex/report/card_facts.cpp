// The report's one adapter to the rest of the tool: the library host, the
// check, the GPS conversion and the time helpers are reached only here.
#include "report/card_facts.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include "output/file_hashes.h"
#include "output/sha256.h"
#include "store/fragment_select.h"
#include "store/frame_pump.h"
#include "store/library_session.h"
#include "store/store_check.h"
#include "store/store_layout.h"
#include "times.h"
#include "version.h"

namespace quodex::cli::report {

namespace {

// The track's stretches: a new one after each gap in time.
std::vector<std::vector<GpsPoint>> Segments(const std::vector<GpsPoint>& points) {
  std::vector<std::vector<GpsPoint>> segments;
  for (const GpsPoint& point : points) {
    // The empty test has to come first, as back() needs a segment. A gap of exactly kSegmentGapUs
    // does not split. Adding the gap to the earlier time, rather than subtracting the times, keeps
    // a point that steps back in the same segment; an unsigned difference would wrap to a huge
    // gap.
    if (segments.empty() || point.pts > segments.back().back().pts + kSegmentGapUs) {
      segments.emplace_back();
    }
    segments.back().push_back(point);
  }
  return segments;
}

namespace fs = std::filesystem;

std::string NowUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// A path that is missing or is not a regular file still gets an entry, with exists false and size
// 0, so the report can list it.
StoreFile Described(const std::string& role, const std::string& path) {
  StoreFile file;
  file.role = role;
  file.path = path;
  std::error_code error;
  file.exists = fs::is_regular_file(path, error);
  const uintmax_t size = file.exists ? fs::file_size(path, error) : 0;
  // On failure file_size returns the largest uintmax_t, so the size is taken only when no error
  // was set.
  file.size = error ? 0 : size;
  return file;
}

// The card's identity covers the data files the index has lost track of too.
std::vector<std::string> UnnamedDataFiles(const std::string& root,
                                          const std::set<std::string>& named_files) {
  // Compiled once, on the first call. regex_match must cover the whole name: "STV00012.DAT"
  // passes, "STV00012.DAT.bak" does not.
  static const std::regex kDataFileName("STV[0-9]{5,}\\.DAT");
  std::vector<std::string> paths;
  std::error_code error;
  // A folder that cannot be opened gives the end iterator, so the loop is skipped and the list
  // stays empty.
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, kDataFileName) && !named_files.contains(name) &&
        entry.is_regular_file(error)) {
      paths.push_back(entry.path().string());
    }
  }
  // Directory order is unspecified; sorting makes the list repeatable.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Puts the index first, then the data files in the layout's order, then those found only in the
// folder.
std::vector<StoreFile> StoreFiles(const std::string& root, const StoreLayout& layout) {
  std::vector<StoreFile> files{Described("index", (fs::path(root) / "index").string())};
  std::set<std::string> seen;  // by file name
  for (const DataFileLayout& data : layout.files) {
    // insert reports false for a name already seen, so a file the layout lists twice gets one
    // entry, under the channel of the first.
    if (seen.insert(fs::path(data.path).filename().string()).second) {
      files.push_back(Described("data, channel " + std::to_string(data.index.chan), data.path));
    }
  }
  for (const std::string& path : UnnamedDataFiles(root, seen)) {
    files.push_back(Described("data, not named by the index", path));
  }
  return files;
}

// Through the files the layout holds open, the index from the bytes it read.
void HashFiles(std::vector<StoreFile>& files, const StoreLayout& layout, ProgressMode mode) {
  FileHashes hashes(mode);
  // Hashing is started for the present data files before the second loop asks for the first
  // digest.
  for (const StoreFile& file : files) {
    if (file.exists && file.role != "index") {
      hashes.Start(file.path, layout.OpenFd(file.path));
    }
  }
  for (StoreFile& file : files) {
    if (file.exists && file.role == "index" && layout.index_readable) {
      Sha256 hash;
      // Hashing the bytes in memory ties the digest to the index the layout was built from, even
      // if the file on the card changes meanwhile.
      hash.Add(layout.index_bytes);
      file.sha256 = hash.Hex();
      continue;
    }
    try {
      file.sha256 = file.exists ? hashes.Hex(file.path) : "";
    } catch (const std::exception&) {
      file.sha256.clear();  // unreadable: the page shows it without a hash
    }
  }
}

void AddCheck(const std::string& root, const StoreLayout& layout, ProgressMode mode,
              CardFacts* facts) {
  const CheckReport check = CheckCard(layout, root, mode);
  const char* verdicts[] = {"clean", "damaged", "unreadable"};
  // The exit code is the array index, so the order of the verdicts must match CheckReport's codes
  // 0, 1 and 2.
  facts->verdict = verdicts[check.ExitCode()];
  facts->unreadable_reason = check.unreadable_reason;
  for (const Finding& finding : check.findings) {
    // A negative fragment number marks a finding on the whole file and becomes nullopt; 0 is a
    // real table index.
    facts->findings.push_back(
        {finding.file, finding.fragment < 0 ? std::nullopt : std::optional(finding.fragment),
         finding.problem});
  }
}

// The data file and table index that hold a catalogued fragment.
std::pair<std::string, int> TablePlace(const StoreLayout& layout, const FragmentEntry& entry) {
  // The result has an empty path and -1 when no data file matches, and a path with -1 when the
  // file's table has no entry starting at that second.
  const DataFileLayout* file = FileOfFragment(layout, entry.channel, entry.start_second);
  if (file == nullptr) {
    return {"", -1};
  }
  // The table's start times include this bias and start_second does not, so it is taken off before
  // comparing. The cast lets a negative bias work by wrapping: -3600 becomes 4294963696, and
  // subtracting that from a 32-bit time adds 3600.
  const uint32_t bias = static_cast<uint32_t>(HostStoreClockBias());
  for (size_t i = 0; i < file->fragments.size(); ++i) {
    if (static_cast<int64_t>(file->fragments[i].start_time - bias) == entry.start_second) {
      return {file->path, static_cast<int>(i)};
    }
  }
  return {file->path, -1};
}

FragmentFacts Fragment(const FragmentEntry& entry, const std::string& id,
                       const std::optional<int64_t>& gap, const StoreLayout& layout,
                       const std::vector<CheckFinding>& findings) {
  const auto [file, table_index] = TablePlace(layout, entry);
  // Start and end are cut to whole seconds while duration_ms keeps the milliseconds, so they may
  // disagree: 10.9 s to 12.1 s is stored as 10 and 12 beside 1200 ms.
  FragmentFacts fragment{id,
                         entry.channel,
                         entry.start_utc_us / 1000000,
                         entry.EndUtcUs() / 1000000,
                         entry.duration_ms,
                         gap,
                         file,
                         {}};
  for (const CheckFinding& finding : findings) {
    // A finding on the whole file holds no number and compares unequal even to -1, so it is not
    // repeated on each fragment.
    if (!file.empty() && finding.file == file && finding.fragment == table_index) {
      fragment.problems.push_back(finding.problem);
    }
  }
  return fragment;
}

// Only the exact pair 0, 0 is refused as a null position; a point with a single zero coordinate,
// such as one on the equator, passes.
bool HasFix(const GpsPoint& point) {
  const bool finite = std::isfinite(point.latitude) && std::isfinite(point.longitude);
  const bool on_earth = std::fabs(point.latitude) <= 90 && std::fabs(point.longitude) <= 180;
  const bool null_island = point.latitude == 0 && point.longitude == 0;
  return finite && on_earth && !null_island;
}

std::vector<GpsPoint> PositionsOf(const std::vector<FragmentEntry>& fragments, int channel,
                                  const StoreLayout& layout) {
  std::vector<GpsPoint> points;
  for (const FragmentEntry& entry : fragments) {
    if (entry.channel != channel) {
      continue;
    }
    try {
      // If reading throws midway, the points already taken stay in the list and the loop goes on
      // with the next fragment.
      FragmentReader reader(entry, layout);
      StreamFrame frame;
      while (reader.Next(&frame)) {
        if (frame.kind == QUODEX_FRAME_POSITION) {
          GpsPoint point = ToGpsPoint(frame);
          // Moves the time from the fragment's own clock to UTC microseconds, so that Segments can
          // compare points across fragments.
          point.pts = static_cast<uint64_t>(entry.UtcOf(frame.pts));
          points.push_back(point);
        }
      }
    } catch (const std::runtime_error&) {
      // A fragment the library cannot open adds no position; the check names it.
    }
  }
  return points;
}

// The first channel (by number) whose position frames hold a fix.
void AddTrack(const std::vector<FragmentEntry>& fragments, const StoreLayout& layout,
              DayFacts* day) {
  // The set gives each channel once and in ascending order, which makes the first hit the lowest
  // number.
  std::set<int> channels;
  for (const FragmentEntry& entry : fragments) {
    channels.insert(entry.channel);
  }
  for (int channel : channels) {
    std::vector<GpsPoint> fixed;
    size_t without_fix = 0;
    // A channel is read in full before it is judged; higher ones are not read once a fix has been
    // found.
    for (const GpsPoint& point : PositionsOf(fragments, channel, layout)) {
      if (HasFix(point)) {
        fixed.push_back(point);
      } else {
        ++without_fix;
      }
    }
    // The count of points without a fix is dropped along with the channel. If no channel has a
    // fix, track_channel stays empty.
    if (fixed.empty()) {
      continue;
    }
    day->track_channel = channel;
    day->track_points_without_fix = without_fix;
    for (const auto& segment : Segments(fixed)) {
      auto& out = day->track.emplace_back();
      for (const GpsPoint& p : segment) {
        out.push_back({static_cast<int64_t>(p.pts), p.latitude, p.longitude, p.speed_kmh});
      }
    }
    return;
  }
}

void AddDays(const StoreSession& session, const StoreLayout& layout, ProgressMode mode,
             CardFacts* facts) {
  const std::vector<FragmentEntry> all = session.AllFragments();
  // gaps and ids run parallel to 'all', and a day's fragments are indices into it, so all of them
  // must be derived from this same list in the same order.
  const auto gaps = GapsBefore(all);
  const auto ids = FragmentIds(all);
  // By the recorder's day, as 'days' counts them and the ids name them.
  const std::vector<RecordedDay> days = RecordedDays(all);
  std::set<int> channels;
  double recorded = 0;
  for (const FragmentEntry& fragment : all) {
    channels.insert(fragment.channel);
    recorded += fragment.duration_ms / 1000.0;
  }
  facts->channels.assign(channels.begin(), channels.end());
  // Counted by the day: only one channel of each is read for its track.
  Progress progress(mode, "reading positions", recorded, "s");
  double done = 0;
  for (const RecordedDay& day : days) {
    // The reference holds for this pass only: the next emplace_back may move the days.
    DayFacts& out = facts->days.emplace_back();
    out.id = DayText(day.day);
    out.title = day.day;
    std::vector<FragmentEntry> entries;
    for (size_t i : day.fragments) {
      entries.push_back(all[i]);
      // Needs facts->findings filled already, which is why GatherCardFacts runs AddCheck before
      // AddDays.
      out.fragments.push_back(Fragment(all[i], ids[i], gaps[i], layout, facts->findings));
      done += all[i].duration_ms / 1000.0;
    }
    AddTrack(entries, layout, &out);
    progress.Update(done);
  }
  progress.Finish();
}

}  // namespace

std::string LocalClock(int64_t seconds) {
  // In "2021-01-25T08:00:20+01:00" the date and the T take 11 characters, and the next 8 are the
  // time.
  return LocalStamp(seconds).substr(11, 8);
}

std::string LocalStamp(int64_t seconds) {
  return LocalText(seconds * 1000000);
}

std::string DurationText(double seconds) {
  return Duration(seconds);
}

CardFacts GatherCardFacts(const std::string& root, ProgressMode progress) {
  if (!fs::is_directory(root)) {
    throw std::runtime_error(root + ": not a folder (name the card's root folder)");
  }
  CardFacts facts;
  facts.root = root;
  facts.zone = ZoneName();
  facts.tool_version = kToolVersion;
  facts.generated_utc = NowUtc();
  StoreLayout layout = ReadStoreLayout(root);
  facts.files = StoreFiles(root, layout);
  HashFiles(facts.files, layout, progress);
  AddCheck(root, layout, progress, &facts);
  // A card the library cannot load still gets its files and the check's
  // verdict on the page, only no days.
  std::optional<StoreSession> session;
  try {
    // The layout is moved only now, after listing, hashing and checking have used it; AddDays gets
    // it back from the session. If the constructor throws, the optional stays empty and the days
    // are skipped.
    session.emplace(root, std::move(layout));
  } catch (const std::runtime_error&) {
  }
  if (session) {
    AddDays(*session, session->layout(), progress, &facts);
  }
  return facts;
}

}  // namespace quodex::cli::report
