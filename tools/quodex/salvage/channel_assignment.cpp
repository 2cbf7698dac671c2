/*
 * Gives each data file that has an intact fragment a channel where one can be found, and records
 * what could not be placed and why. AssignChannels works in two passes: the first places files
 * whose channel an index record or the command line gives, the second infers the rest by comparing
 * parameter sets and recording times with files already placed. Both passes feed one
 * ChannelGroups, so a placement can affect the inferences after it. Placements and groups hold
 * pointers into the CardScan, which must outlive the returned Assignment unchanged.
 */
#include "salvage/channel_assignment.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace quodex::cli::salvage {

namespace {

// One camera records one fragment at a time, so files whose intact
// fragments overlap in time cannot share a channel.
bool RecordAtTheSameTime(const ScannedFile& a, const ScannedFile& b) {
  for (const ScannedFragment& x : a.fragments) {
    for (const ScannedFragment& y : b.fragments) {
      // Both comparisons are strict, so fragments that only touch do not clash: 100-200 and
      // 200-300 can share a channel, 100-200 and 150-250 cannot. Damaged fragments take no part.
      if (x.Intact() && y.Intact() && x.start_time < y.end_time && y.start_time < x.end_time) {
        return true;
      }
    }
  }
  return false;
}

class ChannelGroups {
 public:
  void Add(int channel, const ScannedFile* file) { members_[channel].push_back(file); }

  // The first channel with a member of the same parameter sets that was not
  // recording at the same time.
  std::optional<int> Join(const ScannedFile& file, std::string* why) const {
    std::string busy;
    for (const auto& [channel, files] : members_) {
      const ScannedFile* like = Alike(file, files);
      if (like == nullptr) {
        continue;
      }
      // One file with matching parameter sets makes the channel a candidate, but the new file must
      // then overlap none of its members, matching or not.
      if (std::none_of(files.begin(), files.end(),
                       [&](const ScannedFile* f) { return RecordAtTheSameTime(file, *f); })) {
        *why = "its H.264 parameter sets match those of " + like->name;
        return channel;
      }
      busy += (busy.empty() ? "" : ", ") + std::to_string(channel);
    }
    *why = busy.empty() ? "no channel so far has its H.264 parameter sets"
                        : "its H.264 parameter sets match channel " + busy +
                              ", which recorded at the same time";
    return std::nullopt;
  }

  int FreeChannel() const {
    // Counting starts at 1, so channel 0 comes only from the index or the command line. Gaps are
    // filled: with members in 1, 2 and 4 this returns 3.
    int channel = 1;
    while (members_.count(channel) != 0) {
      ++channel;
    }
    return channel;
  }

 private:
  static const ScannedFile* Alike(const ScannedFile& file,
                                  const std::vector<const ScannedFile*>& files) {
    for (const ScannedFile* f : files) {
      // Two files without parameter sets would compare equal, so empty ones are ruled out as a
      // match.
      if (!f->parameter_sets.empty() && f->parameter_sets == file.parameter_sets) {
        return f;
      }
    }
    return nullptr;
  }

  // Ordered by channel, so Join tries the lowest channel first.
  std::map<int, std::vector<const ScannedFile*>> members_;
};

void CheckChannelOf(const CardScan& scan, const std::map<std::string, int>& channel_of) {
  for (const auto& [name, channel] : channel_of) {
    if (std::none_of(scan.files.begin(), scan.files.end(),
                     [&](const ScannedFile& f) { return f.name == name; })) {
      throw std::runtime_error("--channel-of " + name + "=" + std::to_string(channel) +
                               ": no such data file on the card");
    }
  }
}

void NoteDamage(const ScannedFile& file, Assignment& out) {
  for (size_t i = 0; i < file.fragments.size(); ++i) {
    if (!file.fragments[i].Intact()) {
      // The file itself can still be placed for its intact fragments; only this entry of its
      // table, counted from 0, is reported.
      out.unplaced.push_back({file.name, static_cast<int>(i), file.fragments[i].damage});
    }
  }
}

// Index, then the command line; false when the channel is still unknown.
bool PlaceKnown(const ScannedFile& file, const std::map<std::string, int>& channel_of,
                Assignment& out, ChannelGroups& groups) {
  const auto given = channel_of.find(file.name);
  // A file that the index names for several channels gets one placement in each and counts as a
  // member of each group.
  for (int channel : file.index_channels) {
    out.placements.push_back({&file, channel, ChannelSource::kIndex, ""});
    groups.Add(channel, &file);
  }
  if (!file.index_channels.empty()) {
    // The option passes without a warning only if it repeats the single channel the index gives.
    if (given != channel_of.end() &&
        (file.index_channels.size() != 1 || file.index_channels.front() != given->second)) {
      out.warnings.push_back("--channel-of " + file.name + "=" + std::to_string(given->second) +
                             " not used: an intact index record gives its channel");
    }
    return true;
  }
  if (given != channel_of.end()) {
    out.placements.push_back({&file, given->second, ChannelSource::kOption, ""});
    groups.Add(given->second, &file);
    return true;
  }
  return false;
}

// The result depends on the order of the calls, as each file joins the groups for the next. With
// no channel known and equal parameter sets, a file of 100-200 opens channel 1, one of 200-300
// joins it, and one of 150-250 overlaps both and opens channel 2.
void Infer(const ScannedFile& file, Assignment& out, ChannelGroups& groups) {
  if (file.parameter_sets.empty()) {
    out.unplaced.push_back({file.name, -1,
                            "channel unknown: no intact index record names it, no --channel-of "
                            "gives it, and its video has no H.264 parameter sets to group by"});
    return;
  }
  std::string why;
  const int channel = groups.Join(file, &why).value_or(groups.FreeChannel());
  out.placements.push_back({&file, channel, ChannelSource::kInferred, why});
  groups.Add(channel, &file);
}

}  // namespace

const char* ChannelSourceName(ChannelSource source) {
  switch (source) {
    case ChannelSource::kIndex:
      return "index";
    case ChannelSource::kOption:
      return "--channel-of";
    case ChannelSource::kInferred:
      return "inferred";
  }
  return "";
}

Assignment AssignChannels(const CardScan& scan, const std::map<std::string, int>& channel_of) {
  CheckChannelOf(scan, channel_of);
  Assignment out;
  ChannelGroups groups;
  std::vector<const ScannedFile*> unknown;
  for (const ScannedFile& file : scan.files) {
    if (!file.unusable.empty() || !file.HasIntactFragment()) {
      out.unplaced.push_back(
          {file.name, -1,
           file.unusable.empty() ? "no intact fragment in its table" : file.unusable});
      continue;
    }
    NoteDamage(file, out);
    if (!PlaceKnown(file, channel_of, out, groups)) {
      unknown.push_back(&file);
    }
  }
  // Known channels first, so that inferred files can join them.
  for (const ScannedFile* file : unknown) {
    Infer(*file, out, groups);
  }
  // Inferred files were appended last, so file order must be restored. A stable sort keeps a
  // file's several placements in the order they were added, and callers rely on finding them next
  // to each other.
  std::stable_sort(
      out.placements.begin(), out.placements.end(),
      [](const Placement& a, const Placement& b) { return a.file->file_no < b.file->file_no; });
  for (const MissingFile& missing : scan.missing) {
    out.unplaced.push_back({missing.name, -1,
                            "the index names it (channel " + std::to_string(missing.channel) +
                                "), but it is not on the card"});
  }
  return out;
}

}  // namespace quodex::cli::salvage
