// The one place where salvage touches the store's records; everything else
// works on the scan below.
#include "store/card_scan.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "format/frame_stream.h"
#include "format/store_formats.h"
#include "h264.h"
#include "store/store_layout.h"
#include "store/unlisted_footage.h"

namespace quodex::cli::inline store {

namespace {

namespace fs = std::filesystem;

// How far into a fragment the parameter sets are looked for: the recorder
// starts every fragment with a key frame, so a few frames suffice.
constexpr int kFramesSearchedForParameterSets = 64;

// A read that comes back short, as at the end of the file, gives no header, so the callers stop
// there instead of decoding the zeros left in the buffer.
std::optional<FrameHeader> HeaderAt(const StoreFile& in, uint64_t offset) {
  std::array<uint8_t, kFrameHeaderSize> header{};
  if (in.ReadInto(offset, header) != header.size()) {
    return std::nullopt;
  }
  return DecodeFrameHeader(header);
}

// Callers test PayloadSizeInRange before they come here, so that a size made of random bytes is
// never used to find the next frame.
uint64_t FrameEnd(uint64_t offset, const FrameHeader& header) {
  return offset + kFrameHeaderSize + static_cast<uint64_t>(header.payloadSize);
}

// The checks lean on each other: no frame header is read until the record's offsets are known to
// be ascending and inside the frame area. The first reason met is returned, and an empty string
// means intact, which is what ScannedFragment::Intact tests.
std::string FragmentDamage(const StoreFile& in, const FragmentRecord& record, uint64_t size) {
  if (!record.HasAscendingTimes()) {
    return "its start time is not before its end time (readers skip it)";
  }
  if (record.data_start >= record.data_end) {
    return "it holds no frames";
  }
  if (record.data_end > size) {
    return "its frames run past the end of the data file";
  }
  if (record.data_end > FramesEnd(size)) {
    return "its frames run into the trailer region";
  }
  const auto first = HeaderAt(in, record.data_start);
  if (!first || !PayloadSizeInRange(*first) ||
      FrameEnd(record.data_start, *first) > record.data_end) {
    return "no readable frame at its start";
  }
  // Frames are stamped by the clock the table's times come from; a record of
  // random bytes that happens to point at a frame is told apart by it.
  constexpr uint32_t kSlackSeconds = 2;
  // Both sums are widened to 64 bits so that the slack cannot wrap at the top of the 32-bit range.
  // With times 1000 to 1060, a first frame at 998 or 1062 passes, while one at 997 fails because
  // 997 + 2 is below 1000.
  if (uint64_t{first->seconds} + kSlackSeconds < record.start_time ||
      first->seconds > uint64_t{record.end_time} + kSlackSeconds) {
    return "its first frame's time lies outside its times";
  }
  return "";
}

// Steps from header to header and gives up at the first one that is out of range or runs past
// data_end, because nothing then tells where the next frame starts. Of the record only data_start
// and data_end are used, which lets AddUnlisted pass one without times.
std::vector<uint8_t> FragmentParameterSets(const StoreFile& in, const FragmentRecord& record) {
  uint64_t offset = record.data_start;
  for (int i = 0; i < kFramesSearchedForParameterSets && offset < record.data_end; ++i) {
    const auto header = HeaderAt(in, offset);
    if (!header || !PayloadSizeInRange(*header) || FrameEnd(offset, *header) > record.data_end) {
      break;
    }
    if (IsVideoFrame(*header)) {
      const auto payload =
          in.Read(offset + kFrameHeaderSize, static_cast<size_t>(header->payloadSize));
      auto sets = h264::ParameterSets(payload);
      if (!sets.empty()) {
        return sets;
      }
    }
    offset = FrameEnd(offset, *header);
  }
  return {};
}

void ReadFragmentTable(ScannedFile& file, const StoreFile& in) {
  if (file.size < kTrailerRegionSize) {
    file.unusable = "shorter than its 1 MiB trailer region: no fragment table";
    return;
  }
  // The size test above has to come first, or this unsigned subtraction would wrap to a huge
  // offset.
  const uint64_t region = file.size - kTrailerRegionSize;
  const auto header = DecodeTrailerHeader(in.Read(region, kTrailerHeaderSize));
  if (!header) {
    file.unusable = "its trailer cannot be read";
    return;
  }
  // The count comes from the card and may claim more records than the region holds, so the read is
  // capped at the region's end. The loop below still counts to the claimed number, but leaves at
  // the first record that does not decode.
  const size_t table_bytes = std::min<size_t>(size_t{header->fragment_count} * kFragmentRecordSize,
                                              kTrailerRegionSize - kTrailerHeaderSize);
  const auto table = in.Read(region + kTrailerHeaderSize, table_bytes);
  for (size_t i = 0; i < header->fragment_count; ++i) {
    const auto record = DecodeFragmentRecord(RecordAt(table, kFragmentRecordSize, i));
    if (!record) {
      break;
    }
    std::string damage = FragmentDamage(in, *record, file.size);
    if (damage.empty() && file.parameter_sets.empty()) {
      file.parameter_sets = FragmentParameterSets(in, *record);
    }
    // Damaged records are kept as well, with their reason. Both lists must grow together, since
    // IntactRecords judges table[i] by fragments[i].
    file.fragments.push_back({record->start_time, record->end_time, std::move(damage), {}});
    file.table.push_back(*record);
  }
  if (file.fragments.empty()) {
    file.unusable = "its fragment table is empty";
  }
}

// Footage outside the table's intact fragments becomes fragments of its own;
// a table none of whose records is intact is not taken for the file's then.
void AddUnlisted(ScannedFile& file, const StoreFile& in) {
  const std::vector<FragmentRecord> intact = file.IntactRecords();
  const std::vector<RecoveredFragment> found = FindUnlistedFootage(in, intact);
  if (found.empty()) {
    return;
  }
  // Both lists are emptied together to keep them paired. A table of 5 damaged records in a file
  // where 2 stretches of footage are found ends as ignored_records 5, an empty table and 2
  // fragments.
  if (intact.empty()) {
    file.ignored_records = file.table.size();
    file.fragments.clear();
    file.table.clear();
  }
  file.unusable.clear();
  for (const RecoveredFragment& footage : found) {
    // Recovered fragments go behind the table's and add nothing to the table, so the indexes of
    // the records before them still match.
    file.fragments.push_back({footage.start_time, footage.end_time, "", footage});
    if (file.parameter_sets.empty()) {
      FragmentRecord span{};
      span.data_start = static_cast<uint32_t>(footage.data_start);
      span.data_end = static_cast<uint32_t>(footage.data_end);
      file.parameter_sets = FragmentParameterSets(in, span);
    }
  }
}

// A file that cannot be opened is still returned, with its name, number and reason, so that it
// shows up in the scan. The table is read first because the search for unlisted footage starts
// from the records found intact; that search runs even when no table could be read.
ScannedFile ScanDataFile(const fs::path& path, int32_t file_no) {
  ScannedFile file;
  file.name = path.filename().string();
  file.file_no = file_no;
  std::string problem;
  const auto in = StoreFile::Open(path.string(), &problem);
  if (in == nullptr) {
    file.unusable = "cannot be read";
    return file;
  }
  file.size = in->size();
  ReadFragmentTable(file, *in);
  AddUnlisted(file, *in);
  return file;
}

// No index is what salvage is for, and a folder in its place is none; a FIFO
// or a device there (whose read would block for ever) is refused, as every
// command refuses it.
std::vector<IndexRecord> IndexRecords(const fs::path& index_path, CardScan& scan) {
  std::string problem;
  const auto in = StoreFile::Open(index_path.string(), &problem);
  std::error_code error;
  const fs::file_status status = fs::status(index_path, error);
  // A regular file that fails to open does not throw: it counts as no index, and the scan goes on
  // without its channels.
  if (in == nullptr && fs::exists(status) && !fs::is_regular_file(status) &&
      !fs::is_directory(status)) {
    throw std::runtime_error(index_path.string() + ": " + problem);
  }
  scan.index_found = in != nullptr;
  if (in == nullptr) {
    return {};
  }
  const std::vector<uint8_t> bytes = in->Read(0, static_cast<size_t>(in->size()));
  // The division drops a partial record at the end of the file. The count takes in unused records
  // too, while the returned list holds the used ones.
  scan.index_records = bytes.size() / kIndexRecordSize;
  return UsedIndexRecords(bytes);
}

// Needs scan.files complete and in its final order, as the map points into that vector. An absent
// file is listed once per record that names it, not once per file.
void TakeIndexChannels(const std::vector<IndexRecord>& records, CardScan& scan) {
  std::map<int32_t, ScannedFile*> by_number;
  for (ScannedFile& file : scan.files) {
    by_number[file.file_no] = &file;
  }
  for (const IndexRecord& record : records) {
    const auto found = by_number.find(record.file_no);
    if (found == by_number.end()) {
      scan.missing.push_back({DataFileName(record.file_no), record.chan});
      continue;
    }
    ++scan.intact_records;
    std::vector<int>& channels = found->second->index_channels;
    if (std::find(channels.begin(), channels.end(), record.chan) == channels.end()) {
      channels.push_back(record.chan);
    }
  }
}

}  // namespace

std::vector<FragmentRecord> ScannedFile::IntactRecords() const {
  std::vector<FragmentRecord> intact;
  for (size_t i = 0; i < table.size(); ++i) {
    if (fragments[i].Intact()) {
      intact.push_back(table[i]);
    }
  }
  return intact;
}

bool ScannedFile::HasRecovered() const {
  return std::any_of(fragments.begin(), fragments.end(),
                     [](const ScannedFragment& f) { return f.recovered.has_value(); });
}

bool ScannedFile::HasIntactFragment() const {
  return std::any_of(fragments.begin(), fragments.end(),
                     [](const ScannedFragment& f) { return f.Intact(); });
}

std::optional<int32_t> DataFileNumber(const std::string& name) {
  constexpr size_t kDigitsFrom = 3;
  if (name.size() < 9 || name.size() > 17) {
    return std::nullopt;
  }
  // Three characters before the digits and four after them make up the 7. The length test leaves 2
  // to 10 digits, so std::stoll gets neither an empty nor an overflowing string; "STV00007.DAT"
  // has 12 characters and yields "00007", which is 7. The prefix and extension are checked only by
  // the comparison with DataFileName below.
  const std::string digits = name.substr(kDigitsFrom, name.size() - 7);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const long long number = std::stoll(digits);
  if (number > INT32_MAX) {
    return std::nullopt;
  }
  const auto file_no = static_cast<int32_t>(number);
  // Only the one spelling the recorder's naming gives: no extra leading zeros.
  if (DataFileName(file_no) != name) {
    return std::nullopt;
  }
  return file_no;
}

CardScan ScanCard(const std::string& card) {
  std::error_code error;
  if (!fs::is_directory(card, error)) {
    throw std::runtime_error(card + ": not a folder");
  }
  CardScan scan;
  const std::vector<IndexRecord> records = IndexRecords(fs::path(card) / kIndexFileName, scan);
  fs::directory_iterator entries(card, error);
  if (error) {
    throw std::runtime_error(card + ": cannot be read: " + error.message());
  }
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    // The index is passed over here so that it is not reported among the ignored files. Folders,
    // and entries whose type cannot be determined, are left out without a report.
    if (name == kIndexFileName || !entry.is_regular_file(error)) {
      continue;
    }
    const auto file_no = DataFileNumber(name);
    if (!file_no) {
      scan.ignored.push_back(name);
      continue;
    }
    scan.files.push_back(ScanDataFile(entry.path(), *file_no));
  }
  // Directory order is unspecified, so the files are sorted for a stable result. This has to
  // happen before TakeIndexChannels, whose pointers would refer to other files once the elements
  // move.
  std::sort(scan.files.begin(), scan.files.end(),
            [](const ScannedFile& a, const ScannedFile& b) { return a.file_no < b.file_no; });
  std::sort(scan.ignored.begin(), scan.ignored.end());
  TakeIndexChannels(records, scan);
  return scan;
}

}  // namespace quodex::cli::inline store
