/*
 * Wraps another file system and makes calls fail by plan. Opens, size queries, seeks and reads all
 * go through Allow, which numbers them in one sequence shared by all files, so a plan can single
 * out one call of a run. Each FaultyFile keeps a reference to its FaultyFileSystem, which must
 * outlive it.
 */
#include "support/faulty_file_system.h"

#include <algorithm>

namespace quodex::testing {

class FaultyFileSystem::FaultyFile : public platform::File {
 public:
  FaultyFile(FaultyFileSystem& owner, std::unique_ptr<platform::File> inner)
      : owner_(owner), inner_(std::move(inner)) {
    ++owner_.open_files_;
  }
  ~FaultyFile() override { --owner_.open_files_; }

  bool Size(uint64_t* size) override { return owner_.Allow() && inner_->Size(size); }

  bool Seek(uint64_t offset) override {
    if (!owner_.Allow() || !inner_->Seek(offset)) {
      return false;
    }
    // Moves only after the inner seek succeeded, so the end_of_file cut in Read works from the
    // real position.
    position_ = offset;
    return true;
  }

  size_t Read(void* buffer, size_t count) override {
    if (!owner_.Allow()) {
      return 0;
    }
    const FaultPlan& plan = owner_.plan_;
    if (plan.read_cap != 0) {
      count = std::min(count, plan.read_cap);
    }
    if (plan.end_of_file) {
      const uint64_t end = *plan.end_of_file;
      // With an end of 100 and position 90, a request for 64 bytes shrinks to 10; from 100 on it
      // is 0 and the inner file is not asked.
      count =
          position_ >= end ? 0 : static_cast<size_t>(std::min<uint64_t>(count, end - position_));
    }
    const size_t got = count == 0 ? 0 : inner_->Read(buffer, count);
    position_ += got;
    return got;
  }

 private:
  FaultyFileSystem& owner_;
  std::unique_ptr<platform::File> inner_;
  uint64_t position_ = 0;
};

FaultyFileSystem::FaultyFileSystem(platform::FileSystem& inner, FaultPlan plan)
    : inner_(inner), plan_(plan) {}

FaultyFileSystem::~FaultyFileSystem() = default;

bool FaultyFileSystem::Allow() {
  const uint64_t operation = operations_++;
  bool fails = false;
  switch (plan_.repeat) {
    case FaultPlan::Repeat::kNone:
      break;
    case FaultPlan::Repeat::kOnce:
      fails = operation == plan_.operation;
      break;
    case FaultPlan::Repeat::kFromThenOn:
      fails = operation >= plan_.operation;
      break;
  }
  // Applies on top of repeat: a budget of 3 lets operations 0 to 2 through and fails 3 and later.
  if (plan_.operation_budget != 0 && operation >= plan_.operation_budget) {
    fails = true;
  }
  faulted_ = faulted_ || fails;
  return !fails;
}

std::unique_ptr<platform::File> FaultyFileSystem::OpenForReading(const std::string& path,
                                                                 platform::FileAccess access,
                                                                 int* error) {
  const bool allowed = Allow();
  // Counted even when Allow refused, so failing_open numbers attempts, not successes.
  const uint64_t open = opens_++;
  if (!allowed || (plan_.failing_open && *plan_.failing_open == open)) {
    faulted_ = true;
    *error = kInjectedError;
    return nullptr;
  }
  auto file = inner_.OpenForReading(path, access, error);
  // A failure of the inner open keeps its own error number and does not count as a fault.
  if (file == nullptr) {
    return nullptr;
  }
  return std::make_unique<FaultyFile>(*this, std::move(file));
}

}  // namespace quodex::testing
