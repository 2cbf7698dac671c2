/*
 * Compares what the index and the fragment tables claim with what the data files hold, and reports
 * each mismatch as a finding. For each file it checks the table, walks the frames of the fragments
 * within the index's range, compares their key-frame indexes with the video frames met on the
 * walk, and then looks for footage that no record lists. All steps append to one shared list, so
 * the order of the calls is the order of the report. The library is asked to load the store only
 * after that, and only if nothing has already made it unreadable.
 */
#include "store/store_check.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "quodex.h"
#include "store/frame_walk.h"
#include "store/unlisted_footage.h"

namespace quodex::cli::inline store {

namespace {

std::string At(uint64_t offset) {
  return " at offset " + std::to_string(offset);
}

// Reports each kind of frame problem once per fragment, with its count.
class FragmentFindings {
 public:
  // The kind is the key for grouping, so what differs from frame to frame belongs in the detail,
  // of which only the first is kept. Three frames past the end become one finding with the first
  // one's offset and "(3 times)".
  void Add(const std::string& kind, const std::string& first_detail) {
    auto& entry = kinds_[kind];
    if (entry.count++ == 0) {
      entry.first = first_detail;
      order_.push_back(kind);
    }
  }
  void MoveTo(const std::string& file, int fragment, std::vector<Finding>* out) const {
    for (const std::string& kind : order_) {
      const auto& entry = kinds_.at(kind);
      std::string text = kind + entry.first;
      if (entry.count > 1) {
        text += " (" + std::to_string(entry.count) + " times)";
      }
      out->push_back({file, fragment, text});
    }
  }

 private:
  struct Entry {
    size_t count = 0;
    std::string first;
  };
  std::map<std::string, Entry> kinds_;
  // Kinds in the order they were first met, since the map would give them alphabetically.
  std::vector<std::string> order_;
};

// Checks one fragment and receives the walk's events for it. It keeps references to the file, the
// record and the header reader, which must outlive it. The counts and offsets add up over its
// life, so each fragment needs its own object and one Run().
class FragmentCheck : public WalkEvents {
 public:
  FragmentCheck(const DataFileLayout& file, const FragmentRecord& record,
                FrameHeaderReader& headers)
      : file_(file), record_(record), headers_(headers) {}

  void Run(FragmentFindings* findings) {
    // Set first, because the range checks and the walk's callbacks all report through this
    // pointer.
    findings_ = findings;
    CheckRanges();
    const std::vector<KeyFrameEntry> key_frames = KeyFrames();
    // An empty or inverted range, or one starting past the end of the file, has nothing to walk. A
    // range that only ends past it is still walked for the part that is there.
    if (record_.data_start < record_.data_end && record_.data_start < file_.size) {
      WalkFragment(headers_, record_, key_frames, *this);
    }
    // Has to follow the walk, which collects the video offsets the entries are looked up in. If
    // the walk was skipped there are none, and every entry is reported.
    CheckKeyFrames(key_frames);
  }

  uint64_t frames() const { return frames_; }
  uint64_t key_frames() const { return key_frames_; }

  bool Frame(const WalkedFrame& frame) override {
    // The payload size is widened so that the sum is made in 64 bits. With a 32-byte header, a
    // frame at 1000 with 500 bytes of payload ends at 1532: an end of 1532 is accepted, 1531 is
    // reported. The frame is counted either way.
    if (frame.offset + kFrameHeaderSize + static_cast<uint64_t>(frame.header.payloadSize) >
        record_.data_end) {
      findings_->Add("frame runs past the fragment's end", At(frame.offset));
    }
    // The walk only goes forward, so this stays sorted.
    if (IsVideoFrame(frame.header)) {
      video_offsets_.push_back(frame.offset);
    }
    ++frames_;
    return true;
  }

  bool BadTime(const WalkedFrame& frame) override {
    findings_->Add("time stamp outside the fragment's time range", At(frame.offset));
    // The frame itself is intact, so it still counts and its offset can still satisfy a key-frame
    // entry.
    return Frame(frame);
  }

  void Unreadable(const WalkedFrame& at, std::optional<uint64_t> resume) override {
    if (!PayloadSizeInRange(at.header)) {
      // The size is part of the kind, so headers with different impossible sizes give separate
      // findings.
      findings_->Add(
          "frame header with an impossible payload size " + std::to_string(at.header.payloadSize),
          At(at.offset));
    } else {
      findings_->Add("unreadable data (no frame header)", At(at.offset));
    }
    // Tells how much was lost: data unreadable at 4096 with a key frame at 10240 gives 6144 bytes
    // skipped. Without a resume point nothing is added.
    if (resume) {
      findings_->Add("reading resumes at the key frame",
                     At(*resume) + " (" + std::to_string(*resume - at.offset) + " bytes skipped)");
    }
  }

  void CutShort(uint64_t offset, bool header_read) override {
    findings_->Add(header_read ? "frame cut short by the end of the file"
                               : "frame header cut short by the end of the file",
                   At(offset));
  }

 private:
  void CheckRanges() {
    if (record_.start_time >= record_.end_time) {
      findings_->Add("start time not before end time (the library skips the fragment)", "");
    }
    // Inversion is tested first, as the end of an inverted range says nothing about the file's
    // size. Equal ends are an empty range and are not reported.
    if (record_.data_end < record_.data_start) {
      findings_->Add("frame range inverted", "");
    } else if (record_.data_end > file_.size) {
      findings_->Add("frames run past the end of the file", At(record_.data_end));
    }
    if (record_.index_end < record_.index_start) {
      findings_->Add("key-frame range inverted", "");
    } else if (record_.index_end > file_.size) {
      findings_->Add("key-frame index outside the file", At(record_.index_end));
    } else if (KeyFrameIndexBytes(record_) % kKeyFrameEntrySize != 0) {
      findings_->Add("key-frame index cut short", At(record_.index_start));
    }
  }

  std::vector<KeyFrameEntry> KeyFrames() const {
    // Returns before any read when the range is empty or inverted; CheckRanges() has already
    // reported the inverted case.
    if (record_.index_end <= record_.index_start) {
      return {};
    }
    return ReadKeyFrames(headers_.file(), record_);
  }

  void CheckKeyFrames(const std::vector<KeyFrameEntry>& entries) {
    for (const KeyFrameEntry& entry : entries) {
      // Counts the entries the index holds, including those that point at no video frame.
      ++key_frames_;
      if (!std::binary_search(video_offsets_.begin(), video_offsets_.end(),
                              uint64_t{entry.offset})) {
        findings_->Add("key frame that does not point at a video frame header", At(entry.offset));
      }
    }
  }

  const DataFileLayout& file_;
  const FragmentRecord& record_;
  FrameHeaderReader& headers_;
  FragmentFindings* findings_ = nullptr;
  std::vector<uint64_t> video_offsets_;
  uint64_t frames_ = 0;
  uint64_t key_frames_ = 0;
};

std::string MissingText(const DataFileLayout& file) {
  if (!file.other_case_name.empty()) {
    return "data file missing (the index names it); " + file.other_case_name +
           " is there: the card is mounted with lower-case names (mount it with "
           "shortname=mixed)";
  }
  return "data file missing (the index names it)";
}

// Adds at most one finding, for the first case that applies. The fragment number -1 marks a
// finding about the file as a whole.
void CheckTable(const DataFileLayout& file, std::vector<Finding>* findings) {
  if (!file.exists) {
    findings->push_back(
        {file.path, -1,
         file.missing ? MissingText(file) : "data file cannot be read: " + file.problem});
  } else if (!file.has_trailer) {
    findings->push_back({file.path, -1,
                         "shorter (" + std::to_string(file.size) +
                             " bytes) than its 1 MiB trailer region: no fragment table"});
  } else if (file.fragments.size() < file.declared_fragments) {
    findings->push_back({file.path, -1,
                         "fragment table cut short: " + std::to_string(file.declared_fragments) +
                             " declared, " + std::to_string(file.fragments.size()) +
                             " in the trailer region"});
  }
}

// Such fragments are not the file's (random bytes read as a table): one
// finding for all of them, and no walk through what they point at.
void CheckIndexRange(const DataFileLayout& file, const std::vector<size_t>& outside,
                     std::vector<Finding>* findings) {
  if (outside.empty()) {
    return;
  }
  // A finding carries one fragment number, so the first one outside stands for all, and the text
  // gives their count.
  findings->push_back(
      {file.path, static_cast<int>(outside.front()),
       std::to_string(outside.size()) + " of " + std::to_string(file.fragments.size()) +
           " fragments have times outside the range the index gives the file (" +
           file.IndexRangeText() + "); they are left out unless --all-fragments is given"});
}

// What a power cut, a lost trailer or a cut copy left outside the table.
void CheckUnlisted(const DataFileLayout& file, const StoreFile& in,
                   std::vector<Finding>* findings) {
  // Records left out as not the file's do not hide the footage beneath them.
  std::vector<FragmentRecord> listed;
  // Only the records within the index's range count as listed when the search decides what is
  // unlisted.
  std::copy_if(file.fragments.begin(), file.fragments.end(), std::back_inserter(listed),
               [&](const FragmentRecord& record) { return file.InIndexRange(record); });
  for (const RecoveredFragment& footage : FindUnlistedFootage(in, listed)) {
    std::string text = footage.older ? "older footage (an earlier recording cycle) that no "
                                       "trailer lists: "
                                     : "footage that no trailer lists: ";
    text += FootageText(footage);
    if (footage.cut) {
      text += ", up to where the file is cut short at offset " + std::to_string(in.size());
    }
    findings->push_back({file.path, -1, text + "; quodex salvage recovers it"});
  }
}

// Runs all checks of one data file. The list is shared with the other files, so this file's
// problems are counted as its growth: 12 findings before and 15 after give 3.
FileSummary CheckFile(const DataFileLayout& file, std::vector<Finding>* findings) {
  const size_t before = findings->size();
  CheckTable(file, findings);
  FileSummary summary{file.path, file.index.chan, file.size, file.fragments.size(), 0, 0, 0};
  std::string problem;
  const auto in = file.exists ? OpenDataFile(file, &problem) : nullptr;
  // Refers to the open file, so it is declared after it and destroyed before it. It stays empty
  // when the file could not be opened, which also keeps the loop below from running.
  std::optional<FrameHeaderReader> headers;
  if (in != nullptr) {
    headers.emplace(*in);
  }
  std::vector<size_t> outside;
  for (size_t i = 0; headers && i < file.fragments.size(); ++i) {
    if (!file.InIndexRange(file.fragments[i])) {
      outside.push_back(i);
      continue;
    }
    // New for each fragment, so that counts and first offsets start afresh, while the header
    // reader is shared so that its block can serve the next fragment too.
    FragmentFindings fragment_findings;
    FragmentCheck check(file, file.fragments[i], *headers);
    check.Run(&fragment_findings);
    summary.frames += check.frames();
    summary.key_frames += check.key_frames();
    fragment_findings.MoveTo(file.path, static_cast<int>(i), findings);
  }
  CheckIndexRange(file, outside, findings);
  if (in != nullptr) {
    CheckUnlisted(file, *in, findings);
  }
  summary.problems = findings->size() - before;
  return summary;
}

void CheckFolder(const StoreLayout& layout, const std::string& index_path,
                 std::vector<Finding>* findings) {
  if (layout.index_tail_bytes != 0) {
    findings->push_back({index_path, -1,
                         "index cut short mid-record: its last " +
                             std::to_string(layout.index_tail_bytes) + " bytes are ignored"});
  }
  for (const std::string& name : layout.unnamed_files) {
    findings->push_back({(std::filesystem::path(index_path).parent_path() / name).string(), -1,
                         "a data file the index does not name: its recordings are not shown"});
  }
}

}  // namespace

CheckReport CheckStore(const StoreLayout& layout, const std::string& root, Progress& progress) {
  CheckReport report;
  const std::string index_path = (std::filesystem::path(root) / kIndexFileName).string();
  // Everything below works from the files the index names, so an unreadable index ends the check
  // with its reason alone.
  if (!layout.index_readable) {
    report.unreadable = true;
    report.unreadable_reason = index_path + ": " + layout.index_problem;
    return report;
  }
  CheckFolder(layout, index_path, &report.findings);
  bool any_readable = false;
  double done = 0;
  for (const DataFileLayout& file : layout.files) {
    report.files.push_back(CheckFile(file, &report.findings));
    // One data file long enough to hold a trailer region keeps the store readable, whatever else
    // was found in it.
    any_readable = any_readable || file.has_trailer;
    // Progress moves by whole files, and a missing or damaged one adds its size too, so the sum
    // ends at the total that CheckCard() made from the same sizes.
    done += static_cast<double>(file.size);
    progress.Update(done);
  }
  progress.Finish();
  // An index that names nothing beside no data file is an empty card.
  if (layout.files.empty() && !layout.unnamed_files.empty()) {
    report.unreadable = true;
    report.unreadable_reason = "the index names no data file";
  } else if (!layout.files.empty() && !any_readable) {
    report.unreadable = true;
    report.unreadable_reason = "no data file the index names can be read";
  }
  return report;
}

CheckReport CheckCard(const StoreLayout& layout, const std::string& root, ProgressMode mode) {
  double total = 0;
  for (const DataFileLayout& file : layout.files) {
    total += static_cast<double>(file.size);
  }
  Progress progress(mode, "checking", total, "B");
  CheckReport report = CheckStore(layout, root, progress);
  QUODEX_Initialize();
  // The library is asked only when the files gave no reason against the store, so a more exact
  // reason found above is not overwritten by this general one.
  if (!report.unreadable && QUODEX_CheckFolder(root.c_str(), 0, 0, 0, 0, 0) != QUODEX_OK) {
    report.unreadable = true;
    report.unreadable_reason = "the library cannot load the store";
  }
  return report;
}

}  // namespace quodex::cli::inline store
