// Catalogue loading against a loop that makes the same reads and writes the
// very log lines the catalogue wrote (recorded from one load first), one
// write each, and builds nothing. The catalogue loads once per process, so the
// benchmark drives CQMRecordInfo itself. QUODEX_BENCH_CATALOGUE names the
// folder whose files100, files1000 and files4000 stores make_stores wrote.
// `--memory STORE` loads one store in this process and prints what the
// catalogue keeps on the heap and the process's peak resident size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/record_info.h"
#include "format/little_endian.h"

namespace {

// Times CQMRecordInfo::LoadFolder against a hand-written pass over the same store that keeps no
// catalogue. LoadBaseline first runs one real load to capture its log lines, then in each
// iteration BaselineLoad walks the index and hands each used record's data file to
// BaselineDataFile. Both take lines from one shared ReplayedLog, so the order of their WriteNext
// calls decides which line goes out when. With --memory, main skips the benchmarks and measures a
// single load instead.
constexpr size_t kIndexRecord = 20;
constexpr size_t kTrailerHeader = 20;
constexpr size_t kFragmentRecord = 36;
// The trailer header sits this far before the end of a data file: a file of 0x300000 bytes has it
// at 0x200000.
constexpr off_t kTrailerRegion = 0x100000;

// The catalogue's own log lines, replayed in order: each write takes the
// next one, and whatever is left is written at the end.
class ReplayedLog {
 public:
  explicit ReplayedLog(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  // Rewinds to the first line, so one captured log serves every iteration. The descriptor is
  // borrowed; BaselineLoad opens and closes it.
  void Start(int fd) {
    fd_ = fd;
    next_ = 0;
  }
  void WriteNext() {
    if (next_ < lines_.size()) {
      Write(lines_[next_++]);
    }
  }
  void WriteRest() {
    while (next_ < lines_.size()) {
      Write(lines_[next_++]);
    }
  }

 private:
  void Write(const std::string& line) const {
    if (write(fd_, line.data(), line.size()) < 0) {
      std::perror("baseline log");
    }
  }

  std::vector<std::string> lines_;
  size_t next_ = 0;
  int fd_ = -1;
};

// The lines of the log that one catalogue load of root writes.
std::vector<std::string> LibraryLogLines(const std::string& root) {
  auto info = std::make_unique<quodex::CQMRecordInfo>();
  info->LoadFolder(root.c_str());
  // Destroyed before the log is read, so that anything its teardown may write is captured too.
  info.reset();
  std::ifstream log(quodex::platform::DiagnosticLogPath(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    // Each line keeps its newline, and an unterminated tail becomes a line of its own: "a\nbc"
    // gives "a\n" and "bc".
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, next - at));
    at = next;
  }
  return lines;
}

std::string StorePath(int files) {
  const char* folder = std::getenv("QUODEX_BENCH_CATALOGUE");
  return (std::filesystem::path(folder != nullptr ? folder : "") /
          ("files" + std::to_string(files)))
      .string();
}

// A short read gives a shorter vector and a failed one an empty vector, so callers go by the
// returned size.
std::vector<uint8_t> ReadAt(int fd, off_t at, size_t count) {
  std::vector<uint8_t> bytes(count);
  const ssize_t got = pread(fd, bytes.data(), count, at);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

// Reads a data file's trailer and key-frame ranges and writes its lines;
// returns how many fragments a catalogue would keep.
size_t BaselineDataFile(const std::string& path, ReplayedLog& log,
                        std::vector<uint8_t>* key_frames) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || info.st_size < kTrailerRegion) {
    return 0;
  }
  const off_t header_at = info.st_size - kTrailerRegion;
  const std::vector<uint8_t> header = ReadAt(fd, header_at, kTrailerHeader);
  // A short header counts as no records, which makes the table empty and skips the loop.
  const size_t count = header.size() == kTrailerHeader ? quodex::LoadLe16(&header[2]) : 0;
  const std::vector<uint8_t> table =
      ReadAt(fd, header_at + static_cast<off_t>(kTrailerHeader), count * kFragmentRecord);
  size_t used = 0;
  // Counts only whole records that were really read. The count may claim 65535, but at most 29126
  // records of 36 bytes fit between the header and the end of the file.
  for (size_t j = 0; j < table.size() / kFragmentRecord; ++j) {
    const uint8_t* record = &table[j * kFragmentRecord];
    // Taken before the range test, because a record that is then skipped uses up a line as well.
    log.WriteNext();
    if (quodex::LoadLe32(record) >= quodex::LoadLe32(record + 4)) {
      continue;
    }
    // The end offset is stored before the start offset. Both are absolute positions in the file,
    // and a record with an empty range still counts as used.
    const uint32_t index_end = quodex::LoadLe32(record + 16);
    const uint32_t index_start = quodex::LoadLe32(record + 20);
    if (index_end > index_start) {
      // The caller's buffer is reused across files, so it reallocates only when a range exceeds
      // its capacity.
      key_frames->resize(index_end - index_start);
      benchmark::DoNotOptimize(pread(fd, key_frames->data(), key_frames->size(), index_start));
    }
    ++used;
  }
  close(fd);
  return used;
}

void BaselineLoad(const std::string& root, const std::string& log_path, ReplayedLog& log) {
  // Truncating keeps the log from growing from one iteration to the next.
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  log.Start(log_fd);
  log.WriteNext();
  const int index_fd = open((root + "/index").c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  fstat(index_fd, &info);
  const std::vector<uint8_t> index = ReadAt(index_fd, 0, static_cast<size_t>(info.st_size));
  close(index_fd);
  std::vector<uint8_t> key_frames;
  size_t fragments = 0;
  for (size_t i = 0; i < index.size() / kIndexRecord; ++i) {
    const uint8_t* record = &index[i * kIndexRecord];
    // A zero in either field skips the record without using a log line or opening a file.
    if (quodex::LoadLe32(record + 12) == 0 || quodex::LoadLe32(record + 16) == 0) {
      continue;
    }
    char name[32];
    std::snprintf(name, sizeof name, "/STV%05d.DAT",
                  static_cast<int>(quodex::LoadLe32(record + 4)));
    log.WriteNext();
    fragments += BaselineDataFile(root + name, log, &key_frames);
  }
  benchmark::DoNotOptimize(fragments);
  // Lines the walk did not reach are still written, so the baseline writes as many as the real
  // load did.
  log.WriteRest();
  close(log_fd);
}

void CountersFor(benchmark::State& state, const quodex::CQMRecordInfo& info) {
  size_t key_frames = 0;
  for (const auto& fragment : info.fragments()) {
    key_frames += fragment->key_frames.size();
  }
  state.counters["fragments"] = static_cast<double>(info.fragments().size());
  state.counters["key_frames"] = static_cast<double>(key_frames);
}

void Load(benchmark::State& state) {
  const std::string root = StorePath(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto info = std::make_unique<quodex::CQMRecordInfo>();
    // An empty catalogue is an error too; otherwise a missing store could pass for a very fast
    // load.
    if (info->LoadFolder(root.c_str()) != 0 || info->fragments().empty()) {
      state.SkipWithError("no store: is QUODEX_BENCH_CATALOGUE set?");
      return;
    }
    // Counting and destroying the catalogue stay outside the measured time; building and loading
    // it are inside.
    state.PauseTiming();
    CountersFor(state, *info);
    info.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void LoadBaseline(benchmark::State& state) {
  const std::string root = StorePath(static_cast<int>(state.range(0)));
  // A separate file, so the replay leaves the catalogue's own log alone.
  const std::string log_path = quodex::platform::DiagnosticLogPath() + ".baseline";
  ReplayedLog log(LibraryLogLines(root));
  for (auto _ : state) {
    BaselineLoad(root, log_path, log);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  // glibc counts mmapped blocks apart from the arenas, so large allocations would be missed
  // without hblkhd.
  return info.uordblks + info.hblkhd;
}

// This is a high-water mark that never falls, hence the reading before the load for comparison.
long PeakResidentKib() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int MeasureMemory(const char* root) {
  const long resident_before = PeakResidentKib();
  const size_t heap_before = HeapInUse();
  auto info = std::make_unique<quodex::CQMRecordInfo>();
  if (info->LoadFolder(root) != 0) {
    return 1;
  }
  size_t key_frames = 0;
  for (const auto& fragment : info->fragments()) {
    key_frames += fragment->key_frames.size();
  }
  // The catalogue is still alive here, so the heap difference is what it keeps, without
  // temporaries already freed.
  std::printf("fragments=%zu key_frames=%zu heap_bytes=%zu peak_rss_kib=%ld start_rss_kib=%ld\n",
              info->fragments().size(), key_frames, HeapInUse() - heap_before, PeakResidentKib(),
              resident_before);
  return 0;
}

}  // namespace

BENCHMARK(Load)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LoadBaseline)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--memory") == 0) {
    return MeasureMemory(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
