// The store's index, data files and fragment tables, read directly with the
// library's decoders (read-only), for what the exports cannot tell: which
// data file holds a fragment, and what is damaged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "format/store_formats.h"

namespace quodex::cli::inline store {

// A store file opened read-only, and only when it is a regular file: a FIFO
// or a device in its place would block a read for ever.
class StoreFile {
 public:
  // Null with *problem set to why: the system's reason, or what the entry is
  // instead of a file.
  static std::unique_ptr<StoreFile> Open(const std::string& path, std::string* problem);
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  uint64_t size() const { return size_; }
  // For readers that take a descriptor (the hashing threads dup it).
  int fd() const { return fd_; }
  // At most size bytes from offset; fewer at the end of the file.
  std::vector<uint8_t> Read(uint64_t offset, size_t size) const;
  // Fills out from offset as far as the file goes; the count read.
  size_t ReadInto(uint64_t offset, std::span<uint8_t> out) const;

 private:
  StoreFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

struct DataFileLayout {
  IndexRecord index;
  std::string path;
  std::string name;             // STV%05d.DAT
  bool exists = false;          // there and readable as a regular file
  bool missing = false;         // no entry of that name at all
  std::string problem;          // why it cannot be read, when it is there
  std::string other_case_name;  // when missing: the same name in another case
  uint64_t size = 0;
  bool has_trailer = false;  // at least the 1 MiB trailer region
  uint16_t declared_fragments = 0;
  std::vector<FragmentRecord> fragments;  // the records wholly in the trailer region
  // Kept open from the layout's read, so that a command reads the file
  // through the one open; null past a bound on kept files (see OpenDataFile).
  std::shared_ptr<const StoreFile> handle;
  // Within the time range that the index gives this file.
  bool InIndexRange(const FragmentRecord& record) const;
  // Store second counts as local text, for messages.
  std::string IndexRangeText() const;
};

struct StoreLayout {
  bool index_readable = false;
  std::string index_problem;  // why not
  uint64_t index_size = 0;
  uint64_t index_tail_bytes = 0;           // of an incomplete last record
  std::vector<uint8_t> index_bytes;        // the whole index, as read
  std::vector<DataFileLayout> files;       // one per used index record
  std::vector<std::string> unnamed_files;  // data files in the folder the index does not name
  // The descriptor of a data file the layout keeps open, by path; -1 when
  // it keeps none.
  int OpenFd(const std::string& path) const;
};

StoreLayout ReadStoreLayout(const std::string& root);

// The used records of an index file's bytes, in file order; a record cut
// short at the end is left out.
std::vector<IndexRecord> UsedIndexRecords(std::span<const uint8_t> bytes);

// The data file's handle kept by the layout, or the file opened anew when the
// layout kept none; null with *problem set when it cannot be opened.
std::shared_ptr<const StoreFile> OpenDataFile(const DataFileLayout& file, std::string* problem);

// A fragment's key-frame index in table order (newest first), times as stored.
std::vector<KeyFrameEntry> ReadKeyFrames(const StoreFile& file, const FragmentRecord& record);

// Whether a reduced second count is a fragment's start second: the library
// names fragments by the count read as signed, so times from 2038 on are
// negative there.
bool SameStartSecond(uint32_t reduced, int64_t start_second);

struct FragmentLocation {
  const DataFileLayout* file = nullptr;
  const FragmentRecord* record = nullptr;
  size_t number = 0;  // in the file's fragment table
};

// Where a channel's fragment starting at a reduced second lies.
std::optional<FragmentLocation> LocateFragment(const StoreLayout& layout, int channel,
                                               int64_t start_second);

// The data file that holds a channel's fragment starting at a reduced second.
const DataFileLayout* FileOfFragment(const StoreLayout& layout, int channel, int64_t start_second);

}  // namespace quodex::cli::inline store
