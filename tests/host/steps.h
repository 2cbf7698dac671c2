// What the scenario host's steps share: the running scenario's context and
// the helpers its step tables use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/scenario.h"
#include "quodex.h"

namespace quodex::host {

using Arguments = std::vector<std::string>;

// A folder of the host's own for the files a scenario copies, made on first
// use and removed with everything in it when the scenario ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::mt19937_64 random(
        std::random_device{}() ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    do {
      path_ = std::filesystem::temp_directory_path() /
              ("quodex-scenario-" + std::to_string(random() % 1000000000));
    } while (!std::filesystem::create_directory(path_));
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

struct Context {
  Library& library;
  Transcript& transcript;
  std::string store;  // what ${STORE} stands for
  std::unique_ptr<ScratchFolder> scratch;
  ReaderHandle reader = 0;  // the handle of the last successful QUODEX_FEOpenFile
  ReaderHandle closed = 0;  // the handle QUODEX_FECloseFile last closed

  std::string ScratchPath() {
    if (scratch == nullptr) {
      scratch = std::make_unique<ScratchFolder>();
    }
    return scratch->path();
  }
};

using CallStep = std::function<bool(Context&, const Arguments&)>;
using CallStepTable = std::map<std::string, CallStep>;

template <typename Function>
Function* Export(Context& context, const std::string& name) {
  return reinterpret_cast<Function*>(context.library.Resolve(name));
}

void Report(Context& context, const std::string& name, long long result);
// The argument as a number (0 when it is missing), and as text.
int32_t Number(const Arguments& args, size_t i);
std::string Text(const Arguments& args, size_t i);
std::string TimeText(const SystemTimeRecord& t);
bool AllZero(const void* bytes, size_t size);

// The rows of the file-family exports (file_steps.cpp).
const CallStepTable& FileCallSteps();
// Makes the transcript of a trace line independent of the run: the reader
// handle and wall-clock times.
std::string ScrubRunValues(const std::string& line);

}  // namespace quodex::host
