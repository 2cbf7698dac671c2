/*
 * Checks each data file's fragment table, the ranges in each fragment record, the chain of frames
 * and the key-frame index, and gathers the damage as findings. CheckStore goes through the files,
 * and CheckFile runs one FragmentCheck per fragment over a shared stream. Within a fragment the
 * frames are walked before the key frames are checked, because the walk collects the video frame
 * offsets that the key frames are compared with. Repeated problems are merged per fragment before
 * they reach the report.
 */
#include "check/store_check.h"

#include <array>
#include <fstream>
#include <map>
#include <set>

#include "format/frame_stream.h"

namespace quodex::cli {

namespace {

std::string At(uint64_t offset) {
  return " at offset " + std::to_string(offset);
}

// Reports each kind of frame problem once per fragment, with its count.
class FragmentFindings {
 public:
  // Only the first detail of a kind is kept, so whatever differs between repeats belongs in
  // first_detail, not in kind. Three calls with one kind at offsets 100, 200 and 300 end as one
  // finding, "at offset 100 (3 times)".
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
  // The map sorts by text; this list keeps the order in which the kinds first appeared.
  std::vector<std::string> order_;
};

struct WalkResult {
  std::set<uint64_t> video_offsets;
  uint64_t frames = 0;
};

// Good for one Run: the counts and offsets add up in its members. It keeps references to the file,
// the record and the stream, which must outlive it.
class FragmentCheck {
 public:
  FragmentCheck(const DataFileLayout& file, const FragmentRecord& record, std::ifstream& in)
      : file_(file), record_(record), in_(in) {}

  WalkResult Run(FragmentFindings* findings) {
    findings_ = findings;
    CheckRanges();
    // An empty or inverted range has no frames to walk, and one that starts at or past the file's
    // end has already been reported by CheckRanges.
    if (record_.data_start < record_.data_end && record_.data_start < file_.size) {
      Walk();
    }
    CheckKeyFrames();
    return result_;
  }

 private:
  void CheckRanges() {
    if (record_.start_time >= record_.end_time) {
      findings_->Add("start time not before end time (the library skips the fragment)", "");
    }
    if (record_.data_end < record_.data_start) {
      findings_->Add("frame range inverted", "");
    } else if (record_.data_end > file_.size) {
      findings_->Add("frames run past the end of the file", At(record_.data_end));
    }
    // The tests build on each other: the length is looked at last, once the range is known to be
    // in order and inside the file. So each range yields one finding at most.
    if (record_.index_end < record_.index_start) {
      findings_->Add("key-frame range inverted", "");
    } else if (record_.index_end > file_.size) {
      findings_->Add("key-frame index outside the file", At(record_.index_end));
    } else if (KeyFrameIndexBytes(record_) % kKeyFrameEntrySize != 0) {
      findings_->Add("key-frame index cut short", At(record_.index_start));
    }
  }

  bool ReadHeader(uint64_t offset, FrameHeader* header) {
    std::array<uint8_t, kFrameHeaderSize> bytes{};
    // A short read leaves the stream failed, and seekg then does nothing. As all fragments of a
    // file share the stream, one cut-short frame would otherwise spoil every later read.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    if (in_.gcount() != static_cast<std::streamsize>(bytes.size())) {
      return false;
    }
    *header = DecodeFrameHeader(bytes);
    return true;
  }

  void CheckTime(const FrameHeader& header, uint64_t offset) {
    if (header.seconds < record_.start_time || header.seconds > record_.end_time) {
      findings_->Add("time stamp outside the fragment's time range", At(offset));
    }
  }

  // Returns early where the next header cannot be located: a header that cannot be read, an
  // impossible size, or a frame beyond the file. Other problems are noted and the walk goes on.
  void Walk() {
    const uint64_t end = record_.data_end;
    for (uint64_t offset = record_.data_start; offset < end;) {
      FrameHeader header;
      if (!ReadHeader(offset, &header)) {
        findings_->Add("frame header cut short by the end of the file", At(offset));
        return;
      }
      if (!PayloadSizeInRange(header)) {
        findings_->Add(
            "frame header with an impossible payload size " + std::to_string(header.payloadSize),
            At(offset));
        return;
      }
      const uint64_t next = offset + kFrameHeaderSize + static_cast<uint64_t>(header.payloadSize);
      if (next > file_.size) {
        findings_->Add("frame cut short by the end of the file", At(offset));
        return;
      }
      // Only noted, as the bytes are still in the file. With the end at 1000 and next at 1040, the
      // frame is reported and counted, and the loop then stops because 1040 is past the end.
      if (next > end) {
        findings_->Add("frame runs past the fragment's end", At(offset));
      }
      if (IsVideoFrame(header)) {
        result_.video_offsets.insert(offset);
      }
      CheckTime(header, offset);
      ++result_.frames;
      offset = next;
    }
  }

  // Must run after Walk. video_offsets holds only the headers Walk reached, so when it stops
  // early, entries pointing further on are reported as well.
  void CheckKeyFrames() {
    if (record_.index_end <= record_.index_start || record_.index_end > file_.size) {
      return;
    }
    const auto bytes = ReadBytes(file_.path, record_.index_start, KeyFrameIndexBytes(record_));
    for (size_t i = 0;; ++i) {
      const auto entry = DecodeKeyFrameEntry(RecordAt(bytes, kKeyFrameEntrySize, i));
      if (!entry) {
        break;
      }
      // Counts every entry that decodes, whether or not it points at a video frame.
      ++key_frames_;
      if (result_.video_offsets.count(entry->offset) == 0) {
        findings_->Add("key frame that does not point at a video frame header", At(entry->offset));
      }
    }
  }

 public:
  uint64_t key_frames_ = 0;

 private:
  const DataFileLayout& file_;
  const FragmentRecord& record_;
  std::ifstream& in_;
  FragmentFindings* findings_ = nullptr;
  WalkResult result_;
};

void CheckTable(const DataFileLayout& file, std::vector<Finding>* findings) {
  // Tested first because a missing file also has size 0 and no trailer, and would otherwise be
  // called too short. The -1 marks a finding about the file as a whole.
  if (!file.exists) {
    findings->push_back({file.path, -1, "data file missing (the index names it)"});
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

FileSummary CheckFile(const DataFileLayout& file, std::vector<Finding>* findings) {
  // The findings list is shared by all files, so this file's problems are the growth since here: 5
  // before and 8 after make 3. A problem merged from many repeats counts once.
  const size_t before = findings->size();
  CheckTable(file, findings);
  FileSummary summary{file.path, file.index.channel, file.size, file.fragments.size(), 0, 0, 0};
  std::ifstream in(file.path, std::ios::binary);
  for (size_t i = 0; i < file.fragments.size(); ++i) {
    FragmentFindings fragment_findings;
    FragmentCheck check(file, file.fragments[i], in);
    summary.frames += check.Run(&fragment_findings).frames;
    summary.key_frames += check.key_frames_;
    fragment_findings.MoveTo(file.path, static_cast<int>(i), findings);
  }
  summary.problems = findings->size() - before;
  return summary;
}

}  // namespace

CheckReport CheckStore(const StoreLayout& layout, Progress& progress) {
  CheckReport report;
  if (!layout.index_readable) {
    report.unreadable = true;
    report.unreadable_reason = "the index file is missing or cannot be read";
    return report;
  }
  bool any_readable = false;
  double done = 0;
  for (const DataFileLayout& file : layout.files) {
    report.files.push_back(CheckFile(file, &report.findings));
    // One file with a trailer region is enough for the store to count as readable. An index
    // without used records leaves this false too, and the store is then reported as unreadable.
    any_readable = any_readable || file.has_trailer;
    // Progress is measured in bytes of data files finished; a missing file adds 0.
    done += static_cast<double>(file.size);
    progress.Update(done);
  }
  progress.Finish();
  if (!any_readable) {
    report.unreadable = true;
    report.unreadable_reason = "no data file the index names can be read";
  }
  return report;
}

}  // namespace quodex::cli
