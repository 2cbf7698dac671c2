// Loads a store made from the input and plays every fragment of it through
// the exports, with the file faults that the input's control block asks for.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "platform/platform.h"
#include "store_input.h"
#include "support/faulty_file_system.h"

namespace {

constexpr char kRoot[] = "card";
constexpr char kDayPrefix[] = "card\\";
// Fragments of a crafted table may all cover the same bytes; playing a few
// of them reaches every path, playing thousands only costs time.
constexpr size_t kMaxFilesPlayed = 8;
// Skipping the empty frames of a zero-filled megabyte takes 32,768 reads per
// call; past this many file operations the medium fails instead, so that each
// run stays short and the failure paths are reached too.
constexpr uint64_t kOperationBudget = 8192;

// The file number that index record i names, read as the catalogue does.
int32_t FileNumberOf(const std::vector<uint8_t>& index, size_t i) {
  const size_t at = i * 20 + 4;
  if (index.size() < at + 4) {
    return static_cast<int32_t>(i + 1);
  }
  uint32_t value = 0;
  for (size_t b = 0; b < 4; ++b) {
    value |= uint32_t{index[at + b]} << (8 * b);
  }
  return static_cast<int32_t>(value);
}

std::string DataFilePath(int32_t file_no) {
  char name[32];
  std::snprintf(name, sizeof name, "STV%05d.DAT", file_no);
  return quodex::platform::JoinPath(kRoot, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quodex;
  fuzz::StoreInput store = fuzz::DecodeStoreInput({data, size});
  testing::MemoryFileSystem files;
  files.AddFile(platform::JoinPath(kRoot, "index"), store.index);
  // Named after the first two index records, so that mutated file numbers
  // still find their files.
  for (size_t i = 0; i < fuzz::kDataFiles; ++i) {
    files.AddFile(DataFilePath(FileNumberOf(store.index, i)), std::move(store.data[i]),
                  store.data_sizes[i]);
  }
  store.faults.operation_budget = kOperationBudget;
  testing::FaultyFileSystem faulty(files, store.faults);
  testing::ScopedStoreFileSystem scoped(&faulty);
  CFileSearchZKR service;  // a catalogue of this input's own
  fuzz::ScopedService scoped_service(service, store.traces);
  if (QUODEX_CheckFolder(kRoot, 0, 0, 0, 0, 0) != 0) {
    return 0;
  }
  const std::vector<fuzz::VirtualFile> virtual_files = fuzz::BrowseAll(kDayPrefix);
  for (size_t i = 0; i < virtual_files.size() && i < kMaxFilesPlayed; ++i) {
    fuzz::PlayThrough(virtual_files[i]);
  }
  if (faulty.open_files() != 0) {
    __builtin_trap();  // a file left open
  }
  return 0;
}
