// The 32-bit DLL's playback loop under Wine against ReadFile of the same data
// files in 128 KiB blocks: `quodex_bench_win32 ROOT REPETITIONS` plays the
// typical-frame channel of a playback store and prints the median time of
// each, one line per measurement.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "playback_loop.h"

namespace {

constexpr int32_t kTypicalChannel = 0;
constexpr DWORD kBlock = 128 * 1024;

// Gives the counter in seconds; the starting point is arbitrary, so only the difference between
// two calls means something.
double Now() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Builds the fixed names STV00001.DAT to STV00005.DAT under root without looking at the disk, so a
// store lacking one of them makes ReadFiles return 0.
std::vector<std::string> DataFiles(const std::string& root) {
  std::vector<std::string> files;
  for (int n = 1; n <= 5; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "\\STV%05d.DAT", n);
    files.push_back(root + name);
  }
  return files;
}

// Reads every file whole; returns the bytes read, 0 on a failure.
uint64_t ReadFiles(const std::vector<std::string>& files, std::vector<char>* block,
                   uint64_t* checksum) {
  uint64_t total = 0;
  for (const std::string& file : files) {
    HANDLE handle = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return 0;
    }
    DWORD got = 0;
    // At the end of a file ReadFile succeeds with got at 0, so the second test is what ends the
    // loop. It also keeps got - 1 below from wrapping.
    while (ReadFile(handle, block->data(), kBlock, &got, nullptr) && got > 0) {
      *checksum += static_cast<unsigned char>((*block)[got - 1]);
      total += got;
    }
    CloseHandle(handle);
  }
  return total;
}

// Takes its own copy to sort, so the caller's order stays. An even count gives the upper middle
// value: of four times, index 2. The list must not be empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROOT REPETITIONS\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  // atoi gives 0 for text that is no number; raising it to 1 guarantees that Median gets at least
  // one time.
  const int repetitions = std::max(1, std::atoi(argv[2]));
  QUODEX_Initialize();
  // The store has to be loaded before ListFragments, which searches the loaded catalogue.
  if (QUODEX_CheckFolder(root.c_str(), 0, 0, 0, 0, 0) != QUODEX_OK) {
    std::fprintf(stderr, "cannot load %s\n", root.c_str());
    return 1;
  }
  const auto fragments = quodex::bench::ListFragments(root, kTypicalChannel);
  const std::vector<std::string> files = DataFiles(root);
  // Allocated once, outside the timed part; it must hold kBlock bytes, since ReadFiles asks for
  // that many whatever the vector's size.
  std::vector<char> block(kBlock);
  std::vector<double> playback;
  std::vector<double> readfile;
  uint64_t bytes = 0;
  uint64_t checksum = 0;
  quodex::bench::PlaybackTotals totals;
  for (int r = 0; r < repetitions; ++r) {
    double start = Now();
    bytes = ReadFiles(files, &block, &checksum);
    readfile.push_back(Now() - start);
    // The frame count starts again in each repetition, so the printed one is that of the last
    // pass, while checksum keeps adding up over all of them.
    totals = {};
    start = Now();
    if (fragments.empty() || !quodex::bench::PlayAll(fragments, &totals)) {
      std::fprintf(stderr, "playback failed\n");
      return 1;
    }
    playback.push_back(Now() - start);
  }
  if (bytes == 0) {
    std::fprintf(stderr, "cannot read the data files\n");
    return 1;
  }
  std::printf("wine_readfile seconds=%.6f bytes=%llu\n", Median(readfile),
              static_cast<unsigned long long>(bytes));
  std::printf("wine_playback seconds=%.6f bytes=%llu frames=%llu checksum=%llu\n", Median(playback),
              static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(totals.frames),
              static_cast<unsigned long long>(checksum + totals.checksum));
  return 0;
}
