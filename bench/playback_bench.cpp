// Playback through the exports against plain read() of the same data files.
// The store folder is QUODEX_BENCH_PLAYBACK (written by make_stores):
// typical frames on channel 0 in STV00001..5, tiny frames on channel 1 in
// STV00101..105. `--play-once CHANNEL` plays one channel once and stops,
// for strace.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "playback_loop.h"
#include "quodex_debug.h"

namespace {

using quodex::bench::PlaybackTotals;
using quodex::bench::VirtualFile;

constexpr int32_t kTypicalChannel = 0;
constexpr int32_t kTinyChannel = 1;
constexpr size_t kBaselineBlock = 128 * 1024;

std::string StoreFolder() {
  const char* folder = std::getenv("QUODEX_BENCH_PLAYBACK");
  return folder != nullptr ? folder : "";
}

std::vector<std::string> DataFiles(int32_t channel) {
  std::vector<std::string> files;
  const int first = channel == kTypicalChannel ? 1 : 101;
  for (int n = first; n < first + 5; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "STV%05d.DAT", n);
    files.push_back((std::filesystem::path(StoreFolder()) / name).string());
  }
  return files;
}

uint64_t TotalSize(const std::vector<std::string>& files) {
  uint64_t total = 0;
  for (const std::string& file : files) {
    total += std::filesystem::file_size(file);
  }
  return total;
}

// The catalogue loads once per process, so the store is loaded on first use.
const std::vector<VirtualFile>& Fragments(int32_t channel) {
  static const bool loaded = [] {
    QUODEX_Initialize();
    return QUODEX_CheckFolder(StoreFolder().c_str(), 0, 0, 0, 0, 0) == QUODEX_OK;
  }();
  static std::vector<VirtualFile> lists[2] = {
      quodex::bench::ListFragments(StoreFolder(), kTypicalChannel),
      quodex::bench::ListFragments(StoreFolder(), kTinyChannel)};
  (void)loaded;
  return lists[channel];
}

// Bytes are counted as the data files' size for the exports and the baseline
// alike, so the ratio of their rates is the ratio of their times.
void Playback(benchmark::State& state, int32_t channel) {
  const std::vector<VirtualFile>& fragments = Fragments(channel);
  if (fragments.empty()) {
    state.SkipWithError("no fragments: is QUODEX_BENCH_PLAYBACK a playback store?");
    return;
  }
  PlaybackTotals totals;
  for (auto _ : state) {
    totals = {};
    if (!quodex::bench::PlayAll(fragments, &totals)) {
      state.SkipWithError("a fragment did not open");
      return;
    }
    benchmark::DoNotOptimize(totals.checksum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalSize(DataFiles(channel))));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * totals.frames));
  state.counters["frames"] = static_cast<double>(totals.frames);
}

// Plain read() in 128 KiB blocks, touching the last byte of each block.
void ReadBaseline(benchmark::State& state, int32_t channel) {
  const std::vector<std::string> files = DataFiles(channel);
  std::unique_ptr<char[]> block(new char[kBaselineBlock]);
  uint64_t checksum = 0;
  for (auto _ : state) {
    for (const std::string& file : files) {
      const int fd = open(file.c_str(), O_RDONLY);
      if (fd < 0) {
        state.SkipWithError("cannot open a data file");
        return;
      }
      ssize_t got = 0;
      while ((got = read(fd, block.get(), kBaselineBlock)) > 0) {
        checksum += static_cast<unsigned char>(block[static_cast<size_t>(got) - 1]);
      }
      close(fd);
    }
    benchmark::DoNotOptimize(checksum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalSize(files)));
}

// A listener as light as one can be: it only looks at each line.
void CountLine(const char* line, void* context) {
  *static_cast<uint64_t*>(context) += static_cast<unsigned char>(line[0]);
}

void PlaybackWithListener(benchmark::State& state, int32_t channel) {
  uint64_t seen = 0;
  quodex_set_debug_listener(CountLine, &seen);
  Playback(state, channel);
  quodex_set_debug_listener(nullptr, nullptr);
  benchmark::DoNotOptimize(seen);
}

int PlayOnce(int32_t channel) {
  PlaybackTotals totals;
  if (!quodex::bench::PlayAll(Fragments(channel), &totals)) {
    return 1;
  }
  std::printf("frames=%llu bytes=%llu\n", static_cast<unsigned long long>(totals.frames),
              static_cast<unsigned long long>(totals.bytes));
  return 0;
}

}  // namespace

BENCHMARK_CAPTURE(Playback, typical, kTypicalChannel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ReadBaseline, typical, kTypicalChannel)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Playback, tiny, kTinyChannel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ReadBaseline, tiny, kTinyChannel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(PlaybackWithListener, typical, kTypicalChannel)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(PlaybackWithListener, tiny, kTinyChannel)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--play-once") == 0) {
    return PlayOnce(std::atoi(argv[2]) == kTinyChannel ? kTinyChannel : kTypicalChannel);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
