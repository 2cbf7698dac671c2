/*
 * Turns a store description into the bytes of its index and data files, in memory or on disk. For
 * a data file, Place first computes every offset from the payload sizes, then EmitDataFile
 * produces the frames, key-frame indexes and trailer records in that same order. BuildDataFile and
 * WriteDataFile both consume those pieces and differ only in where the bytes go and how the rest
 * of the trailer region is filled. Offsets are fixed before anything is written, so a change to
 * the size or order of a piece must be made in the placing and the writing alike. Damaged forms
 * replace single values as they are written and leave the placement as it was.
 */
#include "store_builder.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace quodex::storebuilder {

namespace {

// Whole record sizes, larger than the fields written into them; the bytes no field covers stay
// zero.
constexpr size_t kIndexRecordBytes = 20;
constexpr size_t kTrailerHeaderBytes = 20;
constexpr size_t kFragmentRecordBytes = 36;
constexpr size_t kKeyFrameEntryBytes = 24;

// Appends little-endian fields to a byte vector; writes at fixed offsets.
class Writer {
 public:
  // The vector is borrowed and must outlive the writer. Clearing it between pieces is fine,
  // because offsets are counted from its current start.
  explicit Writer(std::vector<uint8_t>* bytes) : bytes_(bytes) {}

  // Starts a zeroed record of size bytes at the end and returns its offset.
  size_t Record(size_t size) {
    // An offset is returned rather than a pointer, since a later append may move the vector's
    // storage.
    const size_t at = bytes_->size();
    bytes_->resize(at + size, 0);
    return at;
  }
  void U8(size_t at, uint8_t value) { (*bytes_)[at] = value; }
  void U16(size_t at, uint16_t value) {
    for (size_t i = 0; i < 2; ++i) {
      (*bytes_)[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
  }
  void U32(size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
      (*bytes_)[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
  }
  // Appends at the end, so a record's payload must follow its Record call directly.
  void Bytes(const std::vector<uint8_t>& data) {
    bytes_->insert(bytes_->end(), data.begin(), data.end());
  }

 private:
  std::vector<uint8_t>* bytes_;
};

// Counts the real payload, not the payload_size override, so a frame with a false size in its
// header does not shift the frames after it. The sum has 32 bits, like the offsets in the file, so
// a data file has to stay below 4 GiB.
uint32_t FramesBytes(const FragmentSpec& fragment) {
  uint32_t bytes = 0;
  for (const FrameSpec& frame : fragment.frames) {
    bytes += kFrameHeaderBytes + static_cast<uint32_t>(frame.payload.size());
  }
  return bytes;
}

void WriteFrame(Writer& out, const FrameSpec& frame) {
  const size_t at = out.Record(kFrameHeaderBytes);
  const int32_t size = frame.payload_size.value_or(static_cast<int32_t>(frame.payload.size()));
  // A negative override keeps its bit pattern: -1 is written as four 0xFF bytes.
  out.U32(at + 4, static_cast<uint32_t>(size));
  out.U8(at + 13, frame.frame_type);
  out.U8(at + 14, frame.frame_rate);
  out.U32(at + 16, frame.seconds);
  out.U32(at + 20, frame.microseconds);
  out.Bytes(frame.payload);
}

// Where one fragment's pieces lie in the data file.
struct Placement {
  // Both ranges are half-open: each end is the offset just past the last byte.
  uint32_t data_start = 0;
  uint32_t data_end = 0;
  uint32_t index_start = 0;
  uint32_t index_end = 0;
};

// Lays out the frames of all fragments first, then all key-frame indexes. In the first file of
// SampleStore the frames take 0 to 408 and 408 to 563, the indexes 563 to 635 and 635 to 659, and
// the trailer region starts at 659.
std::vector<Placement> Place(const DataFileSpec& description) {
  std::vector<Placement> places(description.fragments.size());
  uint32_t at = 0;
  for (size_t i = 0; i < description.fragments.size(); ++i) {
    places[i].data_start = at;
    at += FramesBytes(description.fragments[i]);
    places[i].data_end = at;
  }
  for (size_t i = 0; i < description.fragments.size(); ++i) {
    places[i].index_start = at;
    at += static_cast<uint32_t>(description.fragments[i].key_frames.size() * kKeyFrameEntryBytes);
    places[i].index_end = at;
  }
  return places;
}

// A frame index past the last one gives the end of the fragment's frames; the fragment index
// itself is not checked. Frame 3 of the first SampleStore fragment lies at 132 + 80 + 52 = 264.
uint32_t FrameOffsetIn(const DataFileSpec& description, const std::vector<Placement>& places,
                       size_t fragment, size_t frame) {
  uint32_t at = places[fragment].data_start;
  const auto& frames = description.fragments[fragment].frames;
  for (size_t i = 0; i < frame && i < frames.size(); ++i) {
    at += kFrameHeaderBytes + static_cast<uint32_t>(frames[i].payload.size());
  }
  return at;
}

void WriteKeyFrames(Writer& out, const DataFileSpec& description,
                    const std::vector<Placement>& places, size_t fragment) {
  const auto& entries = description.fragments[fragment].key_frames;
  // Walks backwards to store the newest entry first: the first SampleStore fragment gets the
  // offsets 346, 264, 0.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    const size_t at = out.Record(kKeyFrameEntryBytes);
    const uint32_t offset = entry->frame >= 0 ? FrameOffsetIn(description, places, fragment,
                                                              static_cast<size_t>(entry->frame))
                                              : entry->offset;
    out.U32(at, offset);
    out.U32(at + 8, entry->seconds);
    out.U32(at + 12, entry->milliseconds);
  }
}

void WriteFragmentRecord(Writer& out, const FragmentSpec& fragment, const Placement& place,
                         uint32_t file_size) {
  const size_t at = out.Record(kFragmentRecordBytes);
  out.U32(at, fragment.start_time);
  out.U32(at + 4, fragment.end_time);
  out.U32(at + 8, place.data_start);
  out.U32(at + 12, place.data_end);
  uint32_t index_end = fragment.index_end.value_or(place.index_end);
  // Takes precedence over an explicit index_end when both are set.
  if (fragment.index_end_past_file != 0) {
    index_end = file_size + fragment.index_end_past_file;
  }
  // The end of the key-frame range comes before its start in the record.
  out.U32(at + 16, index_end);
  out.U32(at + 20, fragment.index_start.value_or(place.index_start));
}

// Where the trailer region starts, and the size of the finished file.
struct DataFileLayout {
  uint64_t trailer_at = 0;
  uint64_t file_size = 0;
};

// Hands the file to emit in pieces, in file order: each frame, the key-frame
// indexes, then the used bytes of the trailer region.
template <typename Emit>
DataFileLayout EmitDataFile(const DataFileSpec& description, Emit emit) {
  const std::vector<Placement> places = Place(description);
  // One buffer is reused for every piece, so emit must copy or write the bytes before it returns.
  std::vector<uint8_t> piece;
  Writer out(&piece);
  for (const FragmentSpec& fragment : description.fragments) {
    for (const FrameSpec& frame : fragment.frames) {
      piece.clear();
      WriteFrame(out, frame);
      emit(piece);
    }
  }
  piece.clear();
  for (size_t i = 0; i < description.fragments.size(); ++i) {
    WriteKeyFrames(out, description, places, i);
  }
  emit(piece);
  DataFileLayout layout;
  // The last index ends where the trailer region begins; a file without fragments has its trailer
  // at offset 0.
  layout.trailer_at = places.empty() ? 0 : places.back().index_end;
  layout.file_size = description.truncate_to.value_or(layout.trailer_at + kTrailerRegionBytes);
  // The end before any cut by truncate_to; index_end_past_file is counted from here.
  const auto trailer_end = static_cast<uint32_t>(layout.trailer_at + kTrailerRegionBytes);
  piece.clear();
  const size_t header_at = out.Record(kTrailerHeaderBytes);
  // An override changes only this count; the loop below still writes one record for each real
  // fragment.
  out.U16(header_at + 2,
          description.fragment_count.value_or(static_cast<uint16_t>(description.fragments.size())));
  for (size_t i = 0; i < description.fragments.size(); ++i) {
    WriteFragmentRecord(out, description.fragments[i], places[i], trailer_end);
  }
  emit(piece);
  return layout;
}

}  // namespace

// Pads to five digits and grows beyond them: 7 gives STV00007.DAT, 123456 gives STV123456.DAT.
std::string DataFileName(int32_t file_no) {
  char name[32];
  std::snprintf(name, sizeof name, "STV%05d.DAT", file_no);
  return name;
}

uint32_t FrameOffset(const DataFileSpec& description, size_t fragment, size_t frame) {
  return FrameOffsetIn(description, Place(description), fragment, frame);
}

std::vector<uint8_t> BuildIndex(const StoreSpec& description) {
  std::vector<uint8_t> bytes;
  Writer out(&bytes);
  for (const IndexEntrySpec& entry : description.index) {
    const size_t at = out.Record(kIndexRecordBytes);
    out.U8(at + 1, entry.chan);
    out.U32(at + 4, static_cast<uint32_t>(entry.file_no));
    out.U32(at + 12, entry.start_time);
    out.U32(at + 16, entry.end_time);
  }
  // Comes after the whole records, so that a partial record can end the index.
  out.Bytes(description.index_tail);
  return bytes;
}

std::vector<uint8_t> BuildDataFile(const DataFileSpec& description) {
  std::vector<uint8_t> bytes;
  const DataFileLayout layout = EmitDataFile(description, [&](const std::vector<uint8_t>& piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  });
  // Fills the trailer region with zeros first; the next line then applies truncate_to, which may
  // cut into the trailer or even the frames.
  bytes.resize(std::max<uint64_t>(bytes.size(), layout.trailer_at + kTrailerRegionBytes), 0);
  bytes.resize(static_cast<size_t>(layout.file_size));
  return bytes;
}

bool WriteDataFile(const DataFileSpec& description, const std::string& path,
                   const WriteOptions& options) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const DataFileLayout layout = EmitDataFile(description, [&](const std::vector<uint8_t>& piece) {
    out.write(reinterpret_cast<const char*>(piece.data()),
              static_cast<std::streamsize>(piece.size()));
  });
  if (!options.sparse_trailer) {
    const std::vector<char> zeros(64 * 1024, 0);
    // Continues where the emitted pieces stopped. If they already reach past a truncated size,
    // nothing is written here and resize_file makes the cut.
    for (auto at = static_cast<uint64_t>(out.tellp()); out && at < layout.file_size;) {
      const uint64_t count = std::min<uint64_t>(zeros.size(), layout.file_size - at);
      out.write(zeros.data(), static_cast<std::streamsize>(count));
      at += count;
    }
  }
  // Closing flushes the buffer, so the stream is tested only afterwards; a failed open or an
  // earlier failed write shows up in the same test.
  out.close();
  if (!out) {
    return false;
  }
  // Growing the file to its size leaves what was not written a hole; a
  // truncated file is cut.
  std::error_code failure;
  // Must follow the close, or bytes still buffered could land after the file was sized.
  std::filesystem::resize_file(path, layout.file_size, failure);
  return !failure;
}

StoreFiles BuildStore(const StoreSpec& description) {
  StoreFiles files;
  files["index"] = BuildIndex(description);
  for (const DataFileSpec& data_file : description.data_files) {
    files[DataFileName(data_file.file_no)] = BuildDataFile(data_file);
  }
  return files;
}

namespace {

FrameSpec SampleFrame(uint8_t type, uint32_t seconds, uint32_t microseconds, size_t size) {
  FrameSpec frame;
  frame.frame_type = type;
  frame.seconds = seconds;
  frame.microseconds = microseconds;
  frame.payload.resize(size);
  for (size_t i = 0; i < size; ++i) {
    // A repeatable pattern that differs by type and position, reduced to a byte: type 1 starts 32,
    // 39, 46 and type 3 starts 94.
    frame.payload[i] = static_cast<uint8_t>(type * 31 + i * 7 + 1);
  }
  return frame;
}

}  // namespace

// Fragments one and two share a file with a 40 second gap between them; the third, in the other
// file, overlaps the first by 30 seconds. The index entries span 3600 seconds, so start must leave
// that much room below the 32-bit limit.
StoreSpec SampleStore(uint32_t start) {
  FragmentSpec first;
  first.start_time = start;
  first.end_time = start + 60;
  first.frames = {SampleFrame(1, start, 0, 100), SampleFrame(3, start, 40000, 8 + 40),
                  SampleFrame(4, start, 80000, 20), SampleFrame(2, start + 1, 0, 50),
                  SampleFrame(1, start + 2, 0, 30)};
  first.key_frames = {{0, 0, start, 0}, {3, 0, start + 1, 0}, {4, 0, start + 2, 0}};
  FragmentSpec second;
  second.start_time = start + 100;
  second.end_time = start + 160;
  second.frames = {SampleFrame(1, start + 100, 0, 30), SampleFrame(7, start + 100, 500, 9),
                   SampleFrame(2, start + 101, 0, 20)};
  second.key_frames = {{0, 0, start + 100, 0}};
  FragmentSpec third;
  third.start_time = start + 30;
  third.end_time = start + 90;
  // No key frames are given, so this fragment's index range is empty, with equal start and end.
  third.frames = {SampleFrame(1, start + 30, 0, 10), SampleFrame(3, start + 30, 20000, 12)};

  StoreSpec store;
  store.index = {{1, 1, start, start + 3600}, {2, 2, start, start + 3600}};
  store.data_files = {DataFileSpec{1, {first, second}, {}, {}}, DataFileSpec{2, {third}, {}, {}}};
  return store;
}

// Writes the index first and stops at the first failure, leaving the files written so far in
// place. Files of the same name are overwritten, others in the folder stay.
bool WriteStore(const StoreSpec& description, const std::string& folder,
                const WriteOptions& options) {
  const std::vector<uint8_t> index = BuildIndex(description);
  std::ofstream out(std::filesystem::path(folder) / "index", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(index.data()),
            static_cast<std::streamsize>(index.size()));
  out.close();
  if (!out) {
    return false;
  }
  for (const DataFileSpec& data_file : description.data_files) {
    const std::filesystem::path path =
        std::filesystem::path(folder) / DataFileName(data_file.file_no);
    if (!WriteDataFile(data_file, path.string(), options)) {
      return false;
    }
  }
  return true;
}

}  // namespace quodex::storebuilder
