// What a catalogue load cannot do without, written as an independent host
// program would: the reads the library makes (the index whole, each data
// file's trailer header and fragment table, each used fragment's key-frame
// index, the same offsets and sizes), and the library's log lines, one write
// each, at the points where the library writes them. It keeps, orders and
// formats nothing: the lines come from a log that the library wrote for the
// same store, read before the clock starts.
//   quodex_load_baseline ROOT RECORDED_LOG LOG
// Prints the wall time and how many lines it wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t kIndexRecord = 20;
constexpr size_t kTrailerHeader = 20;
constexpr size_t kFragmentRecord = 36;
constexpr uint64_t kTrailerRegion = 0x100000;

double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The recorded log, one entry per write the library made: each ends with a
// line feed, except a fragment's start date, which shares a write with its
// end date.
class Lines {
 public:
  explicit Lines(std::string text) : text_(std::move(text)) {
    for (size_t at = text_.find('\n'); at != std::string::npos; at = text_.find('\n', at + 1)) {
      ends_.push_back(at + 1);
    }
    if (ends_.empty() ? !text_.empty() : ends_.back() != text_.size()) {
      ends_.push_back(text_.size());
    }
  }
  void Open(int fd) { fd_ = fd; }
  // Writes the next line, if one is left.
  void WriteNext() {
    if (next_ == ends_.size()) {
      return;
    }
    const size_t from = next_ == 0 ? 0 : ends_[next_ - 1];
    const size_t count = ends_[next_++] - from;
    if (write(fd_, text_.data() + from, count) != static_cast<ssize_t>(count)) {
      std::perror("log");
    }
  }
  void WriteRest() {
    while (next_ < ends_.size()) {
      WriteNext();
    }
  }
  size_t written() const { return next_; }

 private:
  std::string text_;
  std::vector<size_t> ends_;  // where each line ends in text_
  size_t next_ = 0;
  int fd_ = -1;
};

// Up to count bytes at offset, as many as the file holds from there.
size_t ReadAt(int fd, uint64_t size, uint64_t offset, uint64_t count, std::vector<uint8_t>& bytes) {
  if (offset >= size || count == 0) {
    return 0;
  }
  const size_t wanted = static_cast<size_t>(std::min(count, size - offset));
  if (bytes.size() < wanted) {
    bytes.resize(wanted);
  }
  const ssize_t got = pread(fd, bytes.data(), wanted, static_cast<off_t>(offset));
  return got > 0 ? static_cast<size_t>(got) : 0;
}

void LoadDataFile(const std::string& path, Lines& log, std::vector<uint8_t>& table,
                  std::vector<uint8_t>& key_frames) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd < 0) {
    return;
  }
  if (fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_size) < kTrailerRegion) {
    close(fd);
    return;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  const uint64_t header_at = size - kTrailerRegion;
  uint8_t header[kTrailerHeader];
  if (pread(fd, header, sizeof header, static_cast<off_t>(header_at)) !=
      static_cast<ssize_t>(sizeof header)) {
    close(fd);
    return;
  }
  const uint64_t count = uint64_t{header[2]} | uint64_t{header[3]} << 8;
  const size_t got = ReadAt(fd, size, header_at + kTrailerHeader, count * kFragmentRecord, table);
  for (size_t j = 0; j < got / kFragmentRecord; ++j) {
    const uint8_t* record = &table[j * kFragmentRecord];
    log.WriteNext();
    if (Le32(record) >= Le32(record + 4)) {
      continue;
    }
    const uint32_t index_end = Le32(record + 16);
    const uint32_t index_start = Le32(record + 20);
    if (index_end > index_start) {
      ReadAt(fd, size, index_start, index_end - index_start, key_frames);
    }
  }
  close(fd);
}

void Load(const std::string& root, const std::string& log_path, Lines& log) {
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  log.Open(log_fd);
  log.WriteNext();
  const int index_fd = open((root + "/index").c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (index_fd < 0 || fstat(index_fd, &info) != 0) {
    std::fprintf(stderr, "no index in %s\n", root.c_str());
    return;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  std::vector<uint8_t> index;
  const size_t got = ReadAt(index_fd, size, 0, size - size % kIndexRecord, index);
  close(index_fd);
  std::vector<uint8_t> table;
  std::vector<uint8_t> key_frames;
  for (size_t i = 0; i < got / kIndexRecord; ++i) {
    const uint8_t* record = &index[i * kIndexRecord];
    if (Le32(record + 12) == 0 || Le32(record + 16) == 0) {
      continue;
    }
    char name[32];
    std::snprintf(name, sizeof name, "/STV%05d.DAT", static_cast<int>(Le32(record + 4)));
    log.WriteNext();
    LoadDataFile(root + name, log, table, key_frames);
  }
  log.WriteRest();
  close(log_fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT RECORDED_LOG LOG\n", argv[0]);
    return 2;
  }
  std::ifstream recorded(argv[2], std::ios::binary);
  Lines log(
      std::string((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>()));
  const double start = Now();
  Load(argv[1], argv[3], log);
  const double seconds = Now() - start;
  std::printf("seconds=%.6f writes=%zu\n", seconds, log.written());
  return 0;
}
