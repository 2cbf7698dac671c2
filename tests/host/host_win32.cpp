// The 32-bit scenario host on Windows. It captures the DLL's trace lines the
// way a debugger does: the host starts itself as a debugged child process,
// which loads quodex.dll with LoadLibraryA and runs the scenario, and turns
// the child's OUTPUT_DEBUG_STRING events into the transcript. The child sends
// its own result lines through OutputDebugStringA too, behind a marker, so
// that results and trace lines arrive in one stream in the order they happen.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "host/scenario.h"

namespace {

const char kResultMarker[] = "\x01quodex-host\x01";

class DynamicLibrary : public quodex::host::Library {
 public:
  explicit DynamicLibrary(HMODULE module) : module_(module) {}
  void* Resolve(const std::string& name) override {
    return reinterpret_cast<void*>(GetProcAddress(module_, name.c_str()));
  }
  void* ResolveOrdinal(int ordinal) override {
    return reinterpret_cast<void*>(
        GetProcAddress(module_, MAKEINTRESOURCEA(static_cast<WORD>(ordinal))));
  }
  bool HasOrdinals() const override { return true; }

 private:
  HMODULE module_;
};

class DebugStringTranscript : public quodex::host::Transcript {
 public:
  void Result(const std::string& line) override {
    OutputDebugStringA((kResultMarker + line).c_str());
  }
};

int RunChild(const char* library_path, const char* scenario) {
  // The zone comes from the system, as in a host started without TZ.
  _putenv("TZ=");
  _tzset();
  HMODULE module = LoadLibraryA(library_path);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: error %lu\n", library_path, GetLastError());
    return 2;
  }
  DynamicLibrary library(module);
  DebugStringTranscript transcript;
  return quodex::host::RunScenario(scenario, library, transcript) ? 0 : 1;
}

std::string ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info) {
  std::vector<char> text(info.nDebugStringLength + 1u, '\0');
  SIZE_T got = 0;
  ReadProcessMemory(process, info.lpDebugStringData, text.data(), info.nDebugStringLength, &got);
  std::string line(text.data(), got);
  const size_t end = line.find('\0');
  return end == std::string::npos ? line : line.substr(0, end);
}

void PrintDebugString(const std::string& line) {
  const std::string marker = kResultMarker;
  if (line.compare(0, marker.size(), marker) == 0) {
    std::printf("%s\n", quodex::host::ScrubStoreFolder(line.substr(marker.size())).c_str());
  } else {
    std::printf("%s\n", quodex::host::TraceTranscriptLine(line).c_str());
  }
}

void CloseEventHandles(const DEBUG_EVENT& event) {
  if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT && event.u.CreateProcessInfo.hFile) {
    CloseHandle(event.u.CreateProcessInfo.hFile);
  } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && event.u.LoadDll.hFile) {
    CloseHandle(event.u.LoadDll.hFile);
  }
}

int RunDebugger(const char* library_path, const char* scenario) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string command =
      std::string("\"") + self + "\" --child \"" + library_path + "\" \"" + scenario + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS,
                      nullptr, nullptr, &startup, &child)) {
    std::fprintf(stderr, "cannot start the child: error %lu\n", GetLastError());
    return 2;
  }
  HANDLE process = child.hProcess;
  DWORD exit_code = 2;
  for (;;) {
    DEBUG_EVENT event;
    if (!WaitForDebugEvent(&event, INFINITE)) {
      break;
    }
    DWORD status = DBG_CONTINUE;
    CloseEventHandles(event);
    if (event.dwDebugEventCode == OUTPUT_DEBUG_STRING_EVENT) {
      PrintDebugString(ReadDebugString(process, event.u.DebugString));
    } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT &&
               event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
      status = DBG_EXCEPTION_NOT_HANDLED;
    } else if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
      exit_code = event.u.ExitProcess.dwExitCode;
      ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
      break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
  CloseHandle(child.hThread);
  CloseHandle(process);
  std::fflush(stdout);
  return static_cast<int>(exit_code);
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // the transcript ends its lines with "\n" only
  if (argc == 4 && std::string(argv[1]) == "--child") {
    return RunChild(argv[2], argv[3]);
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LIBRARY SCENARIO\n", argv[0]);
    return 2;
  }
  return RunDebugger(argv[1], argv[2]);
}
