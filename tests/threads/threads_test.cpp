// The library from several threads at once, through its exports only (the
// shared library or the DLL, as a host loads it). The catalogue loads once
// per process, so every race runs in a fresh child process of this program;
// the parent compares what the children saw with a child that made the same
// calls on one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quodex.h"
#include "store_builder.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quodex_debug.h"
extern char** environ;
#endif

namespace {

namespace sb = quodex::storebuilder;

constexpr uint32_t kJanuary3 = 1609632000;  // 2021-01-03 00:00:00 on the recorder's clock
constexpr int kThreads = 8;
constexpr int kDataFiles = 24;
constexpr int kFragmentsPerFile = 16;

// --- The store -------------------------------------------------------------

std::vector<uint8_t> Payload(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(seed * 131 + i * 7);
  }
  return bytes;
}

// A GPS payload: 16 bytes after a 4-byte marker, speed and two floats.
std::vector<uint8_t> Position(uint32_t seed) {
  std::vector<uint8_t> bytes = {0xEE, 0xEE, 0xEE, 0xEE, 0x3C, 0x00, 0x34, 0x12, 0x66,
                                0xE6, 0xE3, 0x42, 0x80, 0x58, 0xB4, 0x41, 0xEE, 0xEE};
  bytes[4] = static_cast<uint8_t>(seed);
  return bytes;
}

// Every data file holds a channel's fragments over three days; key frames,
// audio and GPS frames in each, the payloads different in each fragment.
sb::StoreSpec ThreadStore() {
  sb::StoreSpec store;
  for (int f = 0; f < kDataFiles; ++f) {
    sb::DataFileSpec file;
    file.file_no = f + 1;
    const uint32_t first = kJanuary3 + static_cast<uint32_t>(f) * 9000;
    for (int j = 0; j < kFragmentsPerFile; ++j) {
      const uint32_t start = first + static_cast<uint32_t>(j) * 600;
      const auto seed = static_cast<uint32_t>(f * kFragmentsPerFile + j);
      sb::FragmentSpec fragment;
      fragment.start_time = start;
      fragment.end_time = start + 4;
      for (uint32_t second = 0; second < 4; ++second) {
        const uint32_t at = start + second;
        fragment.key_frames.push_back({static_cast<int>(fragment.frames.size()), 0, at, 0});
        fragment.frames.push_back({1, 25, at, 0, Payload(900 + seed % 97, seed + second), {}});
        fragment.frames.push_back({2, 25, at, 40000, Payload(300, seed ^ second), {}});
        fragment.frames.push_back({3, 25, at, 60000, Payload(8 + 160, seed + 7), {}});
        fragment.frames.push_back({4, 25, at, 80000, Position(seed + second), {}});
      }
      file.fragments.push_back(std::move(fragment));
    }
    store.index.push_back(
        {static_cast<uint8_t>(f % 2), file.file_no, first, first + kFragmentsPerFile * 600});
    store.data_files.push_back(std::move(file));
  }
  return store;
}

// --- What a child sees -----------------------------------------------------

#ifndef _WIN32
// No lock of its own: the library hands over one line at a time.
std::vector<std::string>* trace_lines = nullptr;

void CollectLine(const char* line, void*) {
  trace_lines->emplace_back(line);
}
#endif

std::string SearchPrefix(const std::string& root) {
  return root + "\\";
}

struct FileEntry {
  std::string path;
  int32_t channel = 0;
};

void QUODEX_CALL CollectDay(const DayRecord* record, uintptr_t user) {
  reinterpret_cast<std::vector<std::string>*>(user)->emplace_back(record->path);
}

void QUODEX_CALL CollectFile(const FileRecord* record, uintptr_t user) {
  reinterpret_cast<std::vector<FileEntry>*>(user)->push_back(
      {record->paths[0], record->channels[0]});
}

// A host's first calls: the store loaded, its days and fragments listed.
std::string Browse(const std::string& root, std::vector<FileEntry>* files = nullptr) {
  std::ostringstream out;
  QUODEX_Initialize();
  out << "check " << QUODEX_CheckFolder(root.c_str(), 0, 0, 0, 0, 0) << "\n";
  std::vector<std::string> days;
  QUODEX_SearchDay(SearchPrefix(root).c_str(), reinterpret_cast<uintptr_t>(&days), CollectDay);
  for (const std::string& day : days) {
    std::vector<FileEntry> found;
    QUODEX_SearchFile(day.c_str(), reinterpret_cast<uintptr_t>(&found), CollectFile);
    out << day << " " << found.size() << "\n";
    for (const FileEntry& file : found) {
      out << "  " << file.path << " " << file.channel << "\n";
    }
    if (files != nullptr) {
      files->insert(files->end(), found.begin(), found.end());
    }
  }
  return out.str();
}

// Every frame of a fragment through its own handle, with the bytes it points
// at; empty when it cannot be opened.
std::string ReadAllFrames(const FileEntry& file) {
  ReaderHandle handle = 0;
  if (QUODEX_FEOpenFile(file.path.c_str(), file.channel, 0, 0, 0, &handle) != QUODEX_OK) {
    return "";
  }
  std::ostringstream out;
  FileInfo info{};
  QUODEX_FEGetFileInfo(handle, &info);
  out << file.path << " start " << info.startPts << " end " << info.endPts << "\n";
  for (int pass = 0; pass < 2; ++pass) {
    FrameInfo frame{};
    while (QUODEX_FEReadFrame(handle, &frame, 0) == QUODEX_OK) {
      uint32_t hash = 2166136261u;
      for (int32_t i = 0; i < frame.deliveredSize; ++i) {
        hash = (hash ^ frame.data[i]) * 16777619u;
      }
      out << frame.pts << " " << frame.kind << " " << frame.dataSize << " " << frame.deliveredSize
          << " " << frame.audioSize << " " << hash << "\n";
    }
    // Then once more from the second key frame on.
    out << "seek " << QUODEX_FESeekIFrame(handle, info.startPts + 1000000) << "\n";
  }
  QUODEX_FECloseFile(handle);
  return out.str();
}

// Runs work(i) on kThreads threads released together.
void OnThreads(const std::function<void(int)>& work) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      work(i);
    });
  }
  go.store(true);
  for (std::thread& thread : threads) {
    thread.join();
  }
}

bool WriteReport(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// kThreads browses of a fresh process, at once or one after another. The
// report: each browse's result, then (where the library has a listener)
// every trace line in sorted order.
int BrowseChild(const std::string& root, const std::string& report, bool at_once) {
  std::vector<std::string> lines;
#ifndef _WIN32
  trace_lines = &lines;
  quodex_set_debug_listener(CollectLine, nullptr);
#endif
  std::vector<std::string> browses(kThreads);
  if (at_once) {
    OnThreads([&](int i) { browses[static_cast<size_t>(i)] = Browse(root); });
  } else {
    for (std::string& browse : browses) {
      browse = Browse(root);
    }
  }
#ifndef _WIN32
  quodex_set_debug_listener(nullptr, nullptr);
#endif
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& browse : browses) {
    text += browse + "--\n";
  }
  for (const std::string& line : lines) {
    text += line;
  }
  return WriteReport(report, text) ? 0 : 2;
}

// Every fragment read on one thread, then again with kThreads threads each
// reading its share through handles of its own; two threads also read the
// same fragment at once. The report says where the two runs differ, and
// what searches saw during the load.
int ReadersChild(const std::string& root, const std::string& report) {
  // While one thread loads the store, the others browse it: they find
  // nothing or everything, never a part.
  std::vector<FileEntry> files;
  std::atomic<bool> loaded{false};
  std::vector<std::vector<size_t>> seen(kThreads);
  OnThreads([&](int i) {
    if (i == 0) {
      Browse(root, &files);
      loaded.store(true);
      return;
    }
    for (bool last = false; !last;) {
      last = loaded.load();
      std::vector<std::string> days;
      QUODEX_SearchDay(SearchPrefix(root).c_str(), reinterpret_cast<uintptr_t>(&days), CollectDay);
      seen[static_cast<size_t>(i)].push_back(days.size());
    }
  });
  std::vector<std::string> all_days;
  QUODEX_SearchDay(SearchPrefix(root).c_str(), reinterpret_cast<uintptr_t>(&all_days), CollectDay);
  size_t partial = 0;
  for (const std::vector<size_t>& counts : seen) {
    partial += static_cast<size_t>(std::count_if(counts.begin(), counts.end(), [&](size_t count) {
      return count != 0 && count != all_days.size();
    }));
  }
  std::vector<std::string> alone;
  for (const FileEntry& file : files) {
    alone.push_back(ReadAllFrames(file));
  }
  std::vector<std::string> lines;
#ifndef _WIN32
  // The readers' trace lines too come one at a time.
  trace_lines = &lines;
  quodex_set_debug_listener(CollectLine, nullptr);
#endif
  std::vector<std::string> together(files.size());
  std::vector<std::string> twice(kThreads);
  OnThreads([&](int i) {
    twice[static_cast<size_t>(i)] = ReadAllFrames(files[files.size() / 2]);
    for (size_t n = static_cast<size_t>(i); n < files.size(); n += kThreads) {
      together[n] = ReadAllFrames(files[n]);
    }
  });
#ifndef _WIN32
  quodex_set_debug_listener(nullptr, nullptr);
#endif
  std::ostringstream out;
  out << "days seen in part " << partial << "\n";
  out << "fragments " << files.size() << "\n";
  for (size_t n = 0; n < files.size(); ++n) {
    if (alone[n].empty() || together[n] != alone[n]) {
      out << "differs: " << files[n].path << "\n";
    }
  }
  for (const std::string& read : twice) {
    if (read != alone[files.size() / 2]) {
      out << "differs on a shared fragment\n";
    }
  }
  size_t broken = 0;
  for (const std::string& line : lines) {
    const size_t end = line.find("\r\n");
    broken += end == std::string::npos || end + 2 != line.size() ? 1 : 0;
  }
  out << "trace lines cut or joined " << broken << "\n";
  return WriteReport(report, out.str()) ? 0 : 2;
}

// --- The parent ------------------------------------------------------------

std::string SelfPath() {
#ifdef _WIN32
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
#else
  return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

// Runs this program with arguments; its exit status.
int RunChild(const std::vector<std::string>& arguments) {
  const std::string self = SelfPath();
#ifdef _WIN32
  std::string command = "\"" + self + "\"";
  for (const std::string& argument : arguments) {
    command += " \"" + argument + "\"";
  }
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &child)) {
    return -1;
  }
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(child.hProcess, &status);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return static_cast<int>(status);
#else
  std::vector<std::string> words = {self};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string DiagnosticLog() {
#ifdef _WIN32
  return ReadText("c:\\debugQM_.txt");
#else
  return ReadText((std::filesystem::temp_directory_path() / "debugQM_.txt").string());
#endif
}

int Runs() {
  const char* runs = std::getenv("QUODEX_THREADS_RUNS");
  return runs != nullptr ? std::max(1, std::atoi(runs)) : 4;
}

class ThreadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::random_device seed;
    folder_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("quodex-threads-" + std::to_string(seed())));
    std::filesystem::create_directories(*folder_ / "store");
    sb::WriteOptions options;
    options.sparse_trailer = true;
    ASSERT_TRUE(sb::WriteStore(ThreadStore(), Root(), options));
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(*folder_, ignored);
    delete folder_;
  }
  static std::string Root() { return (*folder_ / "store").string(); }
  static std::string Report(const std::string& name) { return (*folder_ / name).string(); }

  static std::filesystem::path* folder_;
};

std::filesystem::path* ThreadsTest::folder_ = nullptr;

TEST_F(ThreadsTest, FirstCallsRacingSeeOneLoad) {
  ASSERT_EQ(RunChild({"--browse", Root(), Report("alone"), "alone"}), 0);
  const std::string alone = ReadText(Report("alone"));
  const std::string alone_log = DiagnosticLog();
  // The store is all there: every fragment listed once by each browse.
  ASSERT_EQ(alone.compare(0, 8, "check 0\n"), 0);
  const std::string entry = "\n  " + Root();
  size_t listed = 0;
  for (size_t at = alone.find(entry); at != std::string::npos; at = alone.find(entry, at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, size_t{kThreads} * kDataFiles * kFragmentsPerFile);
  ASSERT_FALSE(alone_log.empty());
  for (int run = 0; run < Runs(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_EQ(RunChild({"--browse", Root(), Report("together"), "together"}), 0);
    // Same results and trace lines as one thread's calls, and one load in
    // the log, its lines whole.
    EXPECT_EQ(ReadText(Report("together")), alone);
    EXPECT_EQ(DiagnosticLog(), alone_log);
  }
}

TEST_F(ThreadsTest, ReadersOnTheirOwnThreadsReadWhatOneThreadReads) {
  ASSERT_EQ(RunChild({"--readers", Root(), Report("readers")}), 0);
  const std::string expected = "days seen in part 0\nfragments " +
                               std::to_string(kDataFiles * kFragmentsPerFile) +
                               "\ntrace lines cut or joined 0\n";
  EXPECT_EQ(ReadText(Report("readers")), expected);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--browse") == 0) {
    return BrowseChild(argv[2], argv[3], std::strcmp(argv[4], "together") == 0);
  }
  if (argc == 4 && std::strcmp(argv[1], "--readers") == 0) {
    return ReadersChild(argv[2], argv[3]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
