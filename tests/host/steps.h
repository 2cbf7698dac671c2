// What the scenario host's steps share: the running scenario's context and
// the helpers its step tables use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/scenario.h"
#include "quodex.h"
#include "support/temp_folder.h"

namespace quodex::host {

using Arguments = std::vector<std::string>;

struct Context {
  Library& library;
  Transcript& transcript;
  std::string store;  // what ${STORE} stands for
  // The host's own folder for the files a scenario copies, made on first use
  // and removed with everything in it when the scenario ends.
  std::unique_ptr<testing::TempFolder> scratch;
  ReaderHandle reader = 0;  // the handle of the last successful QUODEX_FEOpenFile
  ReaderHandle closed = 0;  // the handle QUODEX_FECloseFile last closed

  std::string ScratchPath() {
    if (scratch == nullptr) {
      scratch = std::make_unique<testing::TempFolder>();
    }
    return scratch->path().string();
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
