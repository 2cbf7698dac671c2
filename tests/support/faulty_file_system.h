// A file system that passes every call on to another one and makes chosen
// calls fail, the way damaged media and vanishing card readers do. Every
// open, size query, seek and read of any file counts as one operation, in
// the order they happen, from 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/file.h"

namespace quodex::testing {

struct FaultPlan {
  enum class Repeat {
    kNone,
    kOnce,       // operation `operation` fails, later ones succeed
    kFromThenOn  // operation `operation` and every one after it fail
  };
  Repeat repeat = Repeat::kNone;
  uint64_t operation = 0;
  // When nonzero, no read returns more than this many bytes.
  size_t read_cap = 0;
  // Reads stop at this offset of every file, whatever its size says.
  std::optional<uint64_t> end_of_file;
  // The open with this number (from 0, counting opens only) fails.
  std::optional<uint64_t> failing_open;
  // When nonzero, every operation from this many on fails, as if the medium
  // had gone: bounds the work of a run over crafted files (fuzzing).
  uint64_t operation_budget = 0;
};

class FaultyFileSystem : public platform::FileSystem {
 public:
  FaultyFileSystem(platform::FileSystem& inner, FaultPlan plan);
  ~FaultyFileSystem() override;

  std::unique_ptr<platform::File> OpenForReading(const std::string& path,
                                                 platform::FileAccess access, int* error) override;

  // Operations so far, the failed ones included.
  uint64_t operations() const { return operations_; }
  // Whether any operation was made to fail.
  bool faulted() const { return faulted_; }
  // Files opened through this object and not yet closed.
  int open_files() const { return open_files_; }

  // The error number a failed open reports (EIO's value).
  static constexpr int kInjectedError = 5;

 private:
  class FaultyFile;
  // Counts one operation; false when it is to fail.
  bool Allow();

  platform::FileSystem& inner_;
  FaultPlan plan_;
  uint64_t operations_ = 0;
  uint64_t opens_ = 0;
  bool faulted_ = false;
  int open_files_ = 0;
};

}  // namespace quodex::testing
