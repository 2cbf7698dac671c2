// The parsers of names and paths: the 43-character name form, virtual day
// folder paths and virtual file paths, over a catalogue made once.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/file_search_zkr.h"
#include "fuzz_common.h"
#include "platform/platform.h"
#include "store_builder.h"
#include "support/memory_file_system.h"

namespace {

namespace sb = quodex::storebuilder;

constexpr char kRoot[] = "card";
constexpr size_t kMaxPath = 4096;

struct Catalogue {
  Catalogue() {
    for (auto& [name, bytes] : sb::BuildStore(sb::SampleStore(1611561600))) {
      files.AddFile(quodex::platform::JoinPath(kRoot, name), std::move(bytes));
    }
    quodex::testing::ScopedStoreFileSystem scoped(&files);
    service.CheckFolder(kRoot, 0, 0, 0, 0, 0, 1);
  }
  quodex::testing::MemoryFileSystem files;
  quodex::CFileSearchZKR service;
};

void QUODEX_CALL IgnoreFile(const FileRecord*, uintptr_t) {}

// The name's date and time as the C library's scanf reads each "%2d" field,
// one number for all six, into the fields the parser fills.
SystemTimeRecord ReferenceNameTime(const char* name, const SystemTimeRecord& before) {
  constexpr size_t kFieldAt[] = {9, 11, 13, 16, 18, 20};
  int number = 0;
  int fields[6];
  for (size_t i = 0; i < 6; ++i) {
    std::sscanf(name + kFieldAt[i], "%2d", &number);
    fields[i] = number;
  }
  SystemTimeRecord time = before;
  time.year = static_cast<uint16_t>(fields[0] + 2000);
  time.month = static_cast<uint16_t>(fields[1]);
  time.day = static_cast<uint16_t>(fields[2]);
  time.hour = static_cast<uint16_t>(fields[3]);
  time.minute = static_cast<uint16_t>(fields[4]);
  time.second = static_cast<uint16_t>(fields[5]);
  return time;
}

// Each parser answers 1 exactly for a name of the name form, reading the
// characters at its offsets, and otherwise leaves what it was given untouched.
void CheckNameParsers(quodex::CFileSearchZKR& service, const char* path, const char* name) {
  const int32_t expected = name != nullptr ? 1 : 0;
  std::vector<int32_t> channels;
  if (service.AddNameChannel(path, channels) != expected || channels.size() != size_t(expected) ||
      (name != nullptr && channels[0] != static_cast<signed char>(name[35]) - '1')) {
    __builtin_trap();
  }
  const bool marked = name != nullptr && name[33] != '0' && name[33] != '1';
  if (service.GetNameFlag(path) != (marked ? 1 : 0)) {
    __builtin_trap();
  }
  int32_t digit = INT32_MIN;
  const int32_t expected_digit =
      name != nullptr ? static_cast<signed char>(name[32]) - '0' : INT32_MIN;
  if (service.GetNameDigit(path, &digit) != expected || digit != expected_digit) {
    __builtin_trap();
  }
  SystemTimeRecord time;
  std::memset(&time, 0x5A, sizeof time);
  const SystemTimeRecord before = time;
  if (service.GetNameTime(path, &time) != expected) {
    __builtin_trap();
  }
  const SystemTimeRecord reference = name != nullptr ? ReferenceNameTime(name, before) : before;
  if (std::memcmp(&time, &reference, sizeof time) != 0) {
    __builtin_trap();  // differs from scanf's reading, or written without a name
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quodex;
  static Catalogue* catalogue = new Catalogue();
  if (size == 0 || size > kMaxPath) {
    return 0;
  }
  // The first byte picks the channel; the rest, up to a zero, is the text.
  const int32_t channel = data[0] % 4;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* path = text.c_str();
  testing::ScopedStoreFileSystem scoped(&catalogue->files);
  fuzz::ScopedService scoped_service(catalogue->service);

  const char* name = catalogue->service.CheckFileName(path);
  if (name != nullptr && (name < path || name > path + text.size())) {
    __builtin_trap();  // the answer must lie inside the caller's path
  }
  QUODEX_CheckFileName(path);
  CheckNameParsers(catalogue->service, path, name);
  if (name != nullptr) {
    CheckNameParsers(catalogue->service, name, catalogue->service.CheckFileName(name));
  }

  QUODEX_SearchFile(path, 0, IgnoreFile);
  fuzz::PlayThrough({text, channel});
  return 0;
}
