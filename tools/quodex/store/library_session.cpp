/*
 * Loads a store through the library, lists its days and fragments, and opens single fragments for
 * reading. A session first judges the layout read from the files, so that an unusable store is
 * refused before the library loads it; it then notes which fragments to leave out and reads the
 * start instants from the tables. Each later listing asks the library again and applies both
 * results to what comes back. Reading goes through a FragmentSource, either the library's own
 * reader or one over the data file.
 */
#include "store/library_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>
#include <stdexcept>

#include "quodex_debug.h"
#include "store/stored_fragment.h"
#include "times.h"

namespace quodex::cli::inline store {

namespace {

// On POSIX the library's virtual paths still put a backslash before the day
// folder; it takes everything in front of it as the data files' folder.
std::string SearchPrefix(const std::string& root) {
  return root + "\\";
}

// The user value is the address of the vector in Days(), so the search must make its calls before
// it returns.
void QUODEX_CALL CollectDay(const DayRecord* record, uintptr_t user) {
  auto* days = reinterpret_cast<std::vector<Day>*>(user);
  days->push_back({record->year, record->month, record->day, record->path});
}

// Parsing stops at the first character that is no digit, so anything after the number in the file
// name is ignored. A leading minus sign is accepted, which a start before 1970 needs.
int64_t StartSecondOf(const std::string& path) {
  const size_t at = path.rfind('\\');
  return std::strtoll(path.c_str() + at + 1, nullptr, 10);
}

// Takes what stands between the last two backslashes: in R\20240105\77 they are at 1 and 10, which
// gives the 8 characters 20240105.
std::string DayTextOf(const std::string& path) {
  const size_t file_at = path.rfind('\\');
  const size_t day_at = path.rfind('\\', file_at - 1);
  return path.substr(day_at + 1, file_at - day_at - 1);
}

// Takes only the first path and channel of a record. The rank and the start instant are left at
// their defaults here; Fragments() sets them once the search has returned.
void QUODEX_CALL CollectFragment(const FileRecord* record, uintptr_t user) {
  auto* fragments = reinterpret_cast<std::vector<FragmentEntry>*>(user);
  FragmentEntry entry;
  entry.path = record->paths[0];
  entry.channel = record->channels[0];
  entry.duration_ms = record->durationMs;
  entry.start_second = StartSecondOf(entry.path);
  entry.day_text = DayTextOf(entry.path);
  fragments->push_back(entry);
}

// Strips the line's own line ends, since the print adds one.
void QUODEX_CALL PrintTraceLine(const char* line, void*) {
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  std::fprintf(stderr, "trace: %s\n", text.c_str());
}

}  // namespace

namespace {

// One flag for the whole process. A session reads it while it is constructed, so it must be set
// before that; a change afterwards does not alter what an existing session leaves out.
bool show_all_fragments = false;

std::string IndexPathOf(const std::string& root) {
  return (std::filesystem::path(root) / kIndexFileName).string();
}

// Why a data file gives no recordings, or nothing when it gives some.
std::string DataFileProblem(const DataFileLayout& file) {
  // The first case that applies gives the text, so the order matters: the more specific causes
  // come before the general ones.
  if (!file.other_case_name.empty()) {
    return "missing, but " + file.other_case_name +
           " is there: the card is mounted with lower-case names (mount it with shortname=mixed)";
  }
  if (file.missing) {
    return "missing (the index names it)";
  }
  if (!file.exists) {
    return "cannot be read: " + file.problem;
  }
  if (!file.has_trailer) {
    return "shorter than its 1 MiB trailer region: it holds no recordings";
  }
  return "";
}

struct FileProblem {
  std::string path;
  std::string text;
};

// Gives at most one problem per data file, which lets Unusable() compare the two counts to learn
// whether every file failed.
std::vector<FileProblem> FileProblems(const StoreLayout& layout) {
  std::vector<FileProblem> problems;
  for (const DataFileLayout& file : layout.files) {
    if (std::string text = DataFileProblem(file); !text.empty()) {
      problems.push_back({file.path, std::move(text)});
    }
  }
  return problems;
}

// Nothing can be shown: every named data file fails, or the index names none
// while data files lie beside it. An empty card is no such case.
std::optional<std::string> Unusable(const StoreLayout& layout,
                                    const std::vector<FileProblem>& problems) {
  if (layout.files.empty()) {
    if (layout.unnamed_files.empty()) {
      return std::nullopt;
    }
    return "the index names no data file, but " + layout.unnamed_files.front() + " is there";
  }
  // One file without a problem is enough to go on: with three files and two problems the store is
  // used, and the two become warnings.
  if (problems.size() < layout.files.size()) {
    return std::nullopt;
  }
  // Spells out the first problem and only counts the others, so three problems end in "; 2 more".
  std::string text = "no data file the index names can be read (" +
                     std::filesystem::path(problems.front().path).filename().string() + ": " +
                     problems.front().text;
  if (problems.size() > 1) {
    text += "; " + std::to_string(problems.size() - 1) + " more";
  }
  return text + ")";
}

void WarnAbout(const StoreLayout& layout, const std::vector<FileProblem>& problems,
               const std::string& root) {
  if (layout.index_tail_bytes != 0) {
    PrintWarning(IndexPathOf(root) + ": cut short mid-record; its last " +
                 std::to_string(layout.index_tail_bytes) + " bytes are ignored");
  }
  for (const FileProblem& problem : problems) {
    PrintWarning(problem.path + ": " + problem.text);
  }
  for (const std::string& name : layout.unnamed_files) {
    PrintWarning((std::filesystem::path(root) / name).string() +
                 ": a data file the index does not name; its recordings are not shown");
  }
}

}  // namespace

namespace {

// The library would take only the part before the first such backslash, or a wrong part, as the
// folder. Returning the argument lets the check stand in an initializer, ahead of any reading.
const std::string& SupportedRoot(const std::string& root) {
  if (root.find('\\') != std::string::npos) {
    throw std::runtime_error(root +
                             ": a store folder with a backslash in its path is not supported");
  }
  return root;
}

}  // namespace

StoreSession::StoreSession(const std::string& root)
    : StoreSession(root, ReadStoreLayout(SupportedRoot(root))) {}

// Checks the root again because callers can come here directly, without the constructor above.
StoreSession::StoreSession(const std::string& root, StoreLayout read)
    : root_(SupportedRoot(root)), layout_(std::move(read)) {
  const StoreLayout& layout = layout_;
  if (!layout.index_readable) {
    throw std::runtime_error(root_ + ": not a readable store (" + IndexPathOf(root_) + ": " +
                             layout.index_problem + ")");
  }
  const std::vector<FileProblem> problems = FileProblems(layout);
  // A store that cannot be used says so in one line.
  if (const auto unusable = Unusable(layout, problems)) {
    throw std::runtime_error(root_ + ": " + *unusable);
  }
  WarnAbout(layout, problems, root_);
  QUODEX_Initialize();
  if (QUODEX_CheckFolder(root_.c_str(), 0, 0, 0, 0, 0) != QUODEX_OK) {
    throw std::runtime_error(root_ +
                             ": not a readable store (no index file, or it cannot be read)");
  }
  // Must follow the library's load, since it may list all fragments to see whether any remain. The
  // instants are not read yet at that point, so that listing works out each start on its own; only
  // whether it is empty counts.
  LeaveOut();
  ReadInstants();
}

// From the data files' tables the session read, the fragments the library
// lists, without asking it for them again.
void StoreSession::ReadInstants() {
  // The subtraction below wraps in 32 bits and the cast then gives it a sign: a start of 100 with
  // a bias of 160 becomes 4294967236, which reads as -60. LeaveOut() computes its keys the same
  // way, and the two must stay alike.
  const auto bias = static_cast<uint32_t>(HostStoreClockBias());
  std::vector<FragmentEntry> recorded;
  for (const DataFileLayout& file : layout_.files) {
    for (const FragmentRecord& record : file.fragments) {
      if (record.HasAscendingTimes() && (show_all_fragments || file.InIndexRange(record))) {
        FragmentEntry entry;
        entry.channel = file.index.chan;
        // Signed, as the library's virtual paths print it.
        entry.start_second = static_cast<int32_t>(record.start_time - bias);
        // Computed in 32 bits, which holds a span of up to 4294967 seconds.
        entry.duration_ms = (record.end_time - record.start_time) * 1000U;
        recorded.push_back(std::move(entry));
      }
    }
  }
  ReadStartInstants(recorded);
  start_instants_.reserve(recorded.size());
  for (const FragmentEntry& fragment : recorded) {
    start_instants_.emplace_back(fragment.start_second, fragment.start_utc_us);
  }
  // Fragments() finds a start here by binary search, which needs this order.
  std::sort(start_instants_.begin(), start_instants_.end());
}

// Sorts positions instead of the fragments, so the caller's order is kept while the spans are
// handed over by start second and then channel. Starts of 30, 10 and 20 give the order 1, 2, 0,
// and the first instant goes back to fragment 1.
void ReadStartInstants(std::vector<FragmentEntry>& fragments) {
  std::vector<size_t> order(fragments.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::pair(fragments[a].start_second, fragments[a].channel) <
           std::pair(fragments[b].start_second, fragments[b].channel);
  });
  std::vector<RecordedSpan> spans;
  spans.reserve(order.size());
  for (size_t i : order) {
    // Seconds and milliseconds both become microseconds. The duration is widened before it is
    // multiplied, since the product can exceed 32 bits.
    spans.push_back(
        {fragments[i].start_second * 1000000, int64_t{fragments[i].duration_ms} * 1000});
  }
  const std::vector<Instant> starts = StartInstants(spans);
  for (size_t k = 0; k < order.size(); ++k) {
    fragments[order[k]].start_utc_us = starts[k].utc_us;
  }
}

void StoreSession::ShowAllFragments(bool show) {
  show_all_fragments = show;
}

// Notes the fragments by channel and start second, because a FragmentEntry from the library's
// listing does not name its data file.
void StoreSession::LeaveOut() {
  const auto bias = static_cast<uint32_t>(HostStoreClockBias());
  for (const DataFileLayout& file : layout_.files) {
    size_t outside = 0;
    for (const FragmentRecord& record : file.fragments) {
      if (record.HasAscendingTimes() && !file.InIndexRange(record)) {
        left_out_.insert({file.index.chan, static_cast<int32_t>(record.start_time - bias)});
        ++outside;
      }
    }
    if (outside != 0) {
      PrintWarning(file.path + ": " + std::to_string(outside) +
                   (outside == 1 ? " fragment has" : " fragments have") +
                   " times outside the range the index gives the file (" + file.IndexRangeText() +
                   ")" +
                   (show_all_fragments ? "; shown because of --all-fragments"
                                       : "; they are left out (--all-fragments shows them)"));
    }
  }
  // The records were still gathered above for the warning, so the set is emptied only now. A store
  // that has no fragments at all, with none left out, is not an error; the throw is for one whose
  // fragments were all left out.
  if (show_all_fragments) {
    left_out_.clear();
  } else if (!left_out_.empty() && AllFragments().empty()) {
    throw std::runtime_error(root_ + ": every fragment lies outside its data file's index range" +
                             " (--all-fragments shows them)");
  }
}

std::vector<Day> StoreSession::Days() const {
  std::vector<Day> days;
  QUODEX_SearchDay(SearchPrefix(root_).c_str(), reinterpret_cast<uintptr_t>(&days), CollectDay);
  // Dropping days left without fragments takes one file search per day, so it is done only when
  // something is left out.
  if (!left_out_.empty()) {
    std::erase_if(days, [this](const Day& day) { return Fragments(day).empty(); });
  }
  return days;
}

std::vector<FragmentEntry> StoreSession::Fragments(const Day& day) const {
  std::vector<FragmentEntry> fragments;
  QUODEX_SearchFile(day.path.c_str(), reinterpret_cast<uintptr_t>(&fragments), CollectFragment);
  // Counted in the library's order: a second's fragments lie in one day's listing.
  std::map<std::pair<int, int64_t>, int> seen;
  for (FragmentEntry& fragment : fragments) {
    // A new key starts at 0, so the first fragment gets 1 and the next 2. The channel is part of
    // the key: two channels starting in the same second both get 1.
    fragment.same_second_rank = ++seen[{fragment.channel, fragment.start_second}];
  }
  std::erase_if(fragments, [this](const FragmentEntry& fragment) {
    return left_out_.count({fragment.channel, static_cast<int32_t>(fragment.start_second)}) != 0;
  });
  for (FragmentEntry& fragment : fragments) {
    // INT64_MIN sorts before any instant, so the search lands on the first pair with this start
    // second, or on the next later start if there is none. The comparison of the seconds below
    // tells the two apart.
    const auto found = std::lower_bound(start_instants_.begin(), start_instants_.end(),
                                        std::pair(fragment.start_second, INT64_MIN));
    // A start the tables do not hold is read on its own.
    fragment.start_utc_us = found != start_instants_.end() && found->first == fragment.start_second
                                ? found->second
                                : ReadingInstant(fragment.start_second * 1000000).utc_us;
  }
  return fragments;
}

std::vector<FragmentEntry> StoreSession::AllFragments() const {
  std::vector<FragmentEntry> all;
  for (const Day& day : Days()) {
    for (FragmentEntry& fragment : Fragments(day)) {
      all.push_back(std::move(fragment));
    }
  }
  return all;
}

namespace {

// Owns the library's handle and closes it once. Copying is deleted because two copies would both
// close it.
class LibrarySource : public FragmentSource {
 public:
  explicit LibrarySource(ReaderHandle handle) : handle_(handle) {}
  ~LibrarySource() override { QUODEX_FECloseFile(handle_); }
  LibrarySource(const LibrarySource&) = delete;
  LibrarySource& operator=(const LibrarySource&) = delete;

  FileInfo Info() const override {
    FileInfo info{};
    QUODEX_FEGetFileInfo(handle_, &info);
    return info;
  }

  WaveInfo Wave() const override {
    WaveInfo wave;
    QUODEX_FEGetWaveFormat(handle_, &wave.format, &wave.block_size, &wave.type, &wave.param);
    return wave;
  }

  // Hands on the library's own data pointer without copying the bytes. On failure the frame is
  // left as it was, and the end of the fragment and a read error look the same to the caller.
  bool Next(StreamFrame* frame) override {
    alignas(8) FrameInfo info{};
    if (QUODEX_FEReadFrame(handle_, &info, 0) != QUODEX_OK) {
      return false;
    }
    frame->pts = info.pts;
    frame->kind = info.kind;
    frame->data = info.data;
    frame->size = static_cast<size_t>(info.deliveredSize);
    return true;
  }

  void Rewind() override { QUODEX_FESeekBegin(handle_); }

  bool SeekKeyFrame(uint64_t pts) override {
    return QUODEX_FESeekIFrame(handle_, pts) == QUODEX_OK;
  }

 private:
  ReaderHandle handle_;
};

[[noreturn]] void CannotOpen(const FragmentEntry& fragment) {
  throw std::runtime_error(fragment.path + ": the fragment cannot be opened (its data file is " +
                           "missing or unreadable)");
}

}  // namespace

// Reports failure as null instead of throwing, so that a caller can turn to the data file.
std::unique_ptr<FragmentSource> OpenLibrarySource(const FragmentEntry& fragment) {
  ReaderHandle handle = 0;
  if (QUODEX_FEOpenFile(fragment.path.c_str(), fragment.channel, 0, 0, 0, &handle) != QUODEX_OK) {
    return nullptr;
  }
  return std::make_unique<LibrarySource>(handle);
}

// Refuses a later fragment of the same second because the library's open would succeed and deliver
// the earlier one's frames. The rank is set by Fragments(); an entry built in another way keeps 1
// and passes.
FragmentReader::FragmentReader(const FragmentEntry& fragment) {
  if (fragment.same_second_rank > 1) {
    throw std::runtime_error(fragment.path + ": channel " + std::to_string(fragment.channel) +
                             " has an earlier fragment starting in the same second; the " +
                             "library's open reaches only that one");
  }
  source_ = OpenLibrarySource(fragment);
  if (source_ == nullptr) {
    CannotOpen(fragment);
  }
}

// The library's open finds a channel's first fragment of a second, and only
// in the first of the day folders a date may have: any other is read from
// its data file.
FragmentReader::FragmentReader(const FragmentEntry& fragment, const StoreLayout& layout) {
  // With a later rank the library is not tried at all, since it would open the wrong fragment
  // without an error. With rank 1 a failed open falls through to the data file.
  if (fragment.same_second_rank == 1) {
    source_ = OpenLibrarySource(fragment);
  }
  if (source_ == nullptr) {
    source_ = OpenStoredSource(layout, fragment);
  }
  if (source_ == nullptr) {
    CannotOpen(fragment);
  }
}

FragmentReader::FragmentReader(std::unique_ptr<FragmentSource> source)
    : source_(std::move(source)) {}

FragmentReader::~FragmentReader() = default;

// Each probe is a real seek on this reader, so its position moves. From 0 to 10000000 with the
// last key frame at 6500000, the probes at 9000000 and 7000000 fail and 3000000 succeeds; about 22
// halvings then narrow the gap of 4000000 to one microsecond, and a last seek puts the reader on
// the key frame.
bool FragmentReader::SeekLastKeyFrame(uint64_t from_pts, uint64_t end_pts) {
  return SeekLastSeekable(from_pts, end_pts, [this](uint64_t at) { return SeekKeyFrame(at); });
}

void PrintWarning(const std::string& text) {
  std::fprintf(stderr, "quodex: warning: %s\n", text.c_str());
}

void EnableTrace() {
  quodex_set_debug_listener(PrintTraceLine, nullptr);
}

}  // namespace quodex::cli::inline store
