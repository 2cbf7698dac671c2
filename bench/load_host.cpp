// A host's catalogue load: one QUODEX_CheckFolder of ROOT through the shared
// library, in a process of its own as every host loads once. Prints the
// call's wall time and what the library keeps on the heap afterwards.
//   quodex_load_host ROOT
#include <malloc.h>
#include <time.h>

#include <cstdio>

#include "quodex.h"

namespace {

double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ROOT\n", argv[0]);
    return 2;
  }
  QUODEX_Initialize();
  const size_t heap_before = HeapInUse();
  const double start = Now();
  const int32_t result = QUODEX_CheckFolder(argv[1], 0, 0, 0, 0, 0);
  const double seconds = Now() - start;
  if (result != QUODEX_OK) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  std::printf("seconds=%.6f heap_bytes=%zu\n", seconds, HeapInUse() - heap_before);
  return 0;
}
