// The scenario host on Linux: loads libquodex.so with dlopen and receives the
// trace lines through the debug listener.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "host/scenario.h"
#include "quodex_debug.h"

namespace {

// Symbols are found by name alone. HasOrdinals returning false makes the resolve step skip its
// ordinal comparison, so the null from ResolveOrdinal is not taken for a mismatch. The dlopen
// handle is borrowed and not closed here.
class SharedLibrary : public quodex::host::Library {
 public:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* Resolve(const std::string& name) override { return dlsym(handle_, name.c_str()); }
  void* ResolveOrdinal(int) override { return nullptr; }
  bool HasOrdinals() const override { return false; }

 private:
  void* handle_;
};

class StdoutTranscript : public quodex::host::Transcript {
 public:
  void Result(const std::string& line) override {
    std::printf("%s\n", quodex::host::ScrubStoreFolder(line).c_str());
  }
};

void PrintTrace(const char* line, void*) {
  std::printf("%s\n", quodex::host::TraceTranscriptLine(line).c_str());
}

}  // namespace

// Exits with 2 when the run cannot start, 1 when RunScenario returns false and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LIBRARY SCENARIO\n", argv[0]);
    return 2;
  }
  void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 2;
  }
  auto* set_listener = reinterpret_cast<decltype(quodex_set_debug_listener)*>(
      dlsym(handle, "quodex_set_debug_listener"));
  if (set_listener == nullptr) {
    std::fprintf(stderr, "%s has no debug listener\n", argv[1]);
    return 2;
  }
  // Registered before the first step so that its trace lines are caught too. Trace and result
  // lines both go to stdout, which keeps them in the order they were printed.
  set_listener(&PrintTrace, nullptr);
  SharedLibrary library(handle);
  StdoutTranscript transcript;
  const bool ok = quodex::host::RunScenario(argv[2], library, transcript);
  std::fflush(stdout);
  return ok ? 0 : 1;
}
