/*
 * Opens a store folder's index and, for each used record, opens the data file it names, decodes
 * the fragment table in the file's last region and notes why that fails when it does.
 * ReadStoreLayout gathers this into one StoreLayout, which LocateFragment and FileOfFragment then
 * search in memory. The bytes are read through StoreFile, which fixes the size at the open and
 * reads by offset. The layout owns the handles it keeps, and what the two lookups return points
 * into it.
 */
#include "store/store_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "times.h"

namespace quodex::cli::inline store {

namespace {

const char* WhatInsteadOfAFile(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a folder, not a file";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO, not a file";
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return "a device, not a file";
  }
  return "not a regular file";
}

// The header and the table only: the rest of the 1 MiB region is unused.
void ReadTrailer(const StoreFile& in, DataFileLayout& file) {
  file.has_trailer = file.size >= kTrailerRegionSize;
  if (!file.has_trailer) {
    return;
  }
  const uint64_t region = file.size - kTrailerRegionSize;
  const auto header = DecodeTrailerHeader(in.Read(region, kTrailerHeaderSize));
  // A header that does not decode counts as zero fragments, so the table read asks for no bytes
  // and the loop does not run.
  file.declared_fragments = header ? header->fragment_count : 0;
  const size_t room = kTrailerRegionSize - kTrailerHeaderSize;
  const auto table = in.Read(region + kTrailerHeaderSize,
                             std::min<size_t>(room, file.declared_fragments * kFragmentRecordSize));
  for (size_t i = 0; i < file.declared_fragments; ++i) {
    const auto record = DecodeFragmentRecord(RecordAt(table, kFragmentRecordSize, i));
    // Stops at the first record that does not decode, so fragments may hold fewer than
    // declared_fragments.
    if (!record) {
      break;
    }
    file.fragments.push_back(*record);
  }
}

// Enough for every card seen, and far below the descriptors a process may
// hold; a larger store opens its other files again when they are read.
constexpr size_t kMaxKeptFiles = 256;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Twelve is the shortest such name: STV, five digits and .DAT, as in STV00012.DAT. More digits
// still pass, but the letters must be upper case.
bool IsDataFileName(const std::string& name) {
  return name.size() >= 12 && name.compare(0, 3, "STV") == 0 &&
         name.compare(name.size() - 4, 4, ".DAT") == 0 &&
         std::all_of(name.begin() + 3, name.end() - 4,
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::vector<std::string> FolderEntries(const std::string& root) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// The folder listing, not the error, tells why an open failed: a listed name is there but
// unreadable, an unlisted one is missing. For a missing file, an entry that differs only in case
// is noted, such as stv00012.dat for STV00012.DAT.
void ReadDataFile(DataFileLayout& file, const std::vector<std::string>& entries, bool keep) {
  std::string problem;
  std::shared_ptr<const StoreFile> in = StoreFile::Open(file.path, &problem);
  if (in == nullptr) {
    file.missing = std::find(entries.begin(), entries.end(), file.name) == entries.end();
    file.problem = problem;
    for (const std::string& entry : entries) {
      if (file.missing && Lower(entry) == Lower(file.name)) {
        file.other_case_name = entry;
      }
    }
    return;
  }
  file.exists = true;
  file.size = in->size();
  ReadTrailer(*in, file);
  if (keep) {
    file.handle = std::move(in);
  }
}

void FindUnnamedFiles(StoreLayout& layout, const std::vector<std::string>& entries) {
  std::set<std::string> named;
  for (const DataFileLayout& file : layout.files) {
    named.insert(Lower(file.name));
  }
  for (const std::string& entry : entries) {
    if (IsDataFileName(entry) && named.count(Lower(entry)) == 0) {
      layout.unnamed_files.push_back(entry);
    }
  }
  std::sort(layout.unnamed_files.begin(), layout.unnamed_files.end());
}

}  // namespace

std::vector<IndexRecord> UsedIndexRecords(std::span<const uint8_t> bytes) {
  std::vector<IndexRecord> used;
  // The loop has no bound of its own: it ends at the first record that does not decode, as past
  // the end. Unused records are passed over, so a position in the result is not a slot number in
  // the index.
  for (size_t i = 0;; ++i) {
    const auto record = DecodeIndexRecord(RecordAt(bytes, kIndexRecordSize, i));
    if (!record) {
      return used;
    }
    if (record->IsUsed()) {
      used.push_back(*record);
    }
  }
}

// Both sides are cut to 32 signed bits: a reduced count of 4294967295 matches a start second of -1
// and of 4294967295 alike.
bool SameStartSecond(uint32_t reduced, int64_t start_second) {
  return static_cast<int32_t>(reduced) == static_cast<int32_t>(start_second);
}

std::unique_ptr<StoreFile> StoreFile::Open(const std::string& path, std::string* problem) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before its type could be looked at.
  // The type comes from the descriptor, not the path, so it is that of the file actually opened.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    *problem = std::strerror(errno);
    // The message is made before this close, which may change errno.
    if (fd >= 0) {
      close(fd);
    }
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    *problem = WhatInsteadOfAFile(info.st_mode);
    close(fd);
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::unique_ptr<StoreFile>(new StoreFile(fd, static_cast<uint64_t>(info.st_size)));
}

StoreFile::~StoreFile() {
  close(fd_);
}

std::vector<uint8_t> StoreFile::Read(uint64_t offset, size_t size) const {
  // Clamping first keeps a large size from allocating memory past the file's end: 20 bytes asked
  // at offset 90 of 100 allocate 10.
  const uint64_t available = offset < size_ ? size_ - offset : 0;
  std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uint64_t>(size, available)));
  bytes.resize(ReadInto(offset, bytes));
  return bytes;
}

size_t StoreFile::ReadInto(uint64_t offset, std::span<uint8_t> out) const {
  const uint64_t available = offset < size_ ? size_ - offset : 0;
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(out.size(), available));
  size_t got = 0;
  // pread may return less than asked, so the loop goes on until the clamped count is in. It leaves
  // the descriptor's own position alone, so holders of one StoreFile do not disturb each other. An
  // error other than EINTR shows only as a short count.
  while (got < wanted) {
    const ssize_t n = pread(fd_, out.data() + got, wanted - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  return got;
}

bool DataFileLayout::InIndexRange(const FragmentRecord& record) const {
  // The two index times are accepted in either order. Both fragment times must lie inside, ends
  // included; an overlap is not enough.
  const uint32_t low = std::min(index.start_time, index.end_time);
  const uint32_t high = std::max(index.start_time, index.end_time);
  const auto inside = [&](uint32_t time) { return time >= low && time <= high; };
  return inside(record.start_time) && inside(record.end_time);
}

std::string DataFileLayout::IndexRangeText() const {
  // Unsigned arithmetic wraps to the right result for a negative bias: with -3600, a stored 1000
  // becomes 4600.
  const auto bias = static_cast<uint32_t>(HostStoreClockBias());
  auto shown = [](uint32_t library_second) {
    return LocalText(ReadingInstant(int64_t{library_second} * 1000000).utc_us);
  };
  return shown(index.start_time - bias) + " to " + shown(index.end_time - bias);
}

int StoreLayout::OpenFd(const std::string& path) const {
  for (const DataFileLayout& file : files) {
    if (file.path == path && file.handle != nullptr) {
      return file.handle->fd();
    }
  }
  return -1;
}

std::shared_ptr<const StoreFile> OpenDataFile(const DataFileLayout& file, std::string* problem) {
  if (file.handle != nullptr) {
    return file.handle;
  }
  return StoreFile::Open(file.path, problem);
}

std::vector<KeyFrameEntry> ReadKeyFrames(const StoreFile& file, const FragmentRecord& record) {
  std::vector<KeyFrameEntry> entries;
  // An index that runs past the end of the file gives no entries at all, not the part that is
  // there.
  if (record.index_end > file.size()) {
    return entries;
  }
  const auto bytes = file.Read(record.index_start, KeyFrameIndexBytes(record));
  for (size_t i = 0;; ++i) {
    const auto entry = DecodeKeyFrameEntry(RecordAt(bytes, kKeyFrameEntrySize, i));
    if (!entry) {
      return entries;
    }
    entries.push_back(*entry);
  }
}

StoreLayout ReadStoreLayout(const std::string& root) {
  StoreLayout layout;
  const std::string index_path = (std::filesystem::path(root) / kIndexFileName).string();
  const auto index = StoreFile::Open(index_path, &layout.index_problem);
  if (index == nullptr) {
    return layout;
  }
  layout.index_readable = true;
  layout.index_size = index->size();
  layout.index_tail_bytes = layout.index_size % kIndexRecordSize;
  layout.index_bytes = index->Read(0, layout.index_size);
  const std::vector<std::string> entries = FolderEntries(root);
  for (const IndexRecord& record : UsedIndexRecords(layout.index_bytes)) {
    DataFileLayout file;
    file.index = record;
    file.name = DataFileName(record.file_no);
    file.path = (std::filesystem::path(root) / file.name).string();
    // The count is tested before this file is appended, so handles are kept for the first 256 used
    // records; one whose file failed to open still counts.
    ReadDataFile(file, entries, layout.files.size() < kMaxKeptFiles);
    layout.files.push_back(std::move(file));
  }
  FindUnnamedFiles(layout, entries);
  return layout;
}

// The first match wins, in index order and then table order. The result points into layout, so it
// must not outlive it or a change to its files.
std::optional<FragmentLocation> LocateFragment(const StoreLayout& layout, int channel,
                                               int64_t start_second) {
  const uint32_t bias = static_cast<uint32_t>(HostStoreClockBias());
  for (const DataFileLayout& file : layout.files) {
    if (file.index.chan != channel) {
      continue;
    }
    for (size_t i = 0; i < file.fragments.size(); ++i) {
      const FragmentRecord& record = file.fragments[i];
      if (record.HasAscendingTimes() && SameStartSecond(record.start_time - bias, start_second)) {
        return FragmentLocation{&file, &record, i};
      }
    }
  }
  return std::nullopt;
}

const DataFileLayout* FileOfFragment(const StoreLayout& layout, int channel, int64_t start_second) {
  const auto location = LocateFragment(layout, channel, start_second);
  return location ? location->file : nullptr;
}

}  // namespace quodex::cli::inline store
