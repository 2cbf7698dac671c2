/*
 * Wraps the quodex library's C-style calls in C++ classes. StoreSession checks a root folder, then
 * lists days and the fragments of a day; the library hands each record to a callback, which
 * appends it to the vector whose address travels in the user argument. The day paths it yields are
 * the input for Fragments, and a fragment's path and channel are the input for FragmentReader. A
 * reader holds one library handle from construction to destruction, and its methods work on that
 * handle.
 */
#include "library_host.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "quodex_debug.h"

namespace quodex::cli {

namespace {

// On POSIX the library's virtual paths still put a backslash before the day
// folder; it takes everything in front of it as the data files' folder.
std::string SearchPrefix(const std::string& root) {
  return root + "\\";
}

void QUODEX_CALL CollectDay(const DayRecord* record, uintptr_t user) {
  // The cast must match the vector type whose address Days passes; nothing checks it.
  auto* days = reinterpret_cast<std::vector<Day>*>(user);
  days->push_back({record->year, record->month, record->day, record->path});
}

// strtoll stops at the first character that is no digit, so a last part 1200_x gives 1200, and one
// without leading digits gives 0.
int64_t StartSecondOf(const std::string& path) {
  const size_t at = path.rfind('\\');
  return std::strtoll(path.c_str() + at + 1, nullptr, 10);
}

// Takes what lies between the last two backslashes, so the path must have both. In r\20210125\5
// they are at 10 and 1, which leaves eight characters from offset 2.
std::string DayTextOf(const std::string& path) {
  const size_t file_at = path.rfind('\\');
  const size_t day_at = path.rfind('\\', file_at - 1);
  return path.substr(day_at + 1, file_at - day_at - 1);
}

void QUODEX_CALL CollectFragment(const FileRecord* record, uintptr_t user) {
  auto* fragments = reinterpret_cast<std::vector<FragmentEntry>*>(user);
  FragmentEntry entry;
  entry.path = record->paths[0];
  entry.channel = record->channels[0];
  entry.duration_ms = record->durationMs;
  // Both derived fields read entry.path, so it has to be set first.
  entry.start_second = StartSecondOf(entry.path);
  entry.day_text = DayTextOf(entry.path);
  fragments->push_back(entry);
}

void QUODEX_CALL PrintTraceLine(const char* line, void*) {
  std::string text(line);
  // The line's own line ends are dropped because the format adds one.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  std::fprintf(stderr, "trace: %s\n", text.c_str());
}

}  // namespace

StoreSession::StoreSession(const std::string& root) : root_(root) {
  // The backslash separates the parts of a virtual path and SearchPrefix appends one to the root,
  // so a root holding its own is refused before the library is called.
  if (root_.find('\\') != std::string::npos) {
    throw std::runtime_error(root_ +
                             ": a store folder with a backslash in its path is not supported");
  }
  QUODEX_Initialize();
  if (QUODEX_CheckFolder(root_.c_str(), 0, 0, 0, 0, 0) != QUODEX_OK) {
    throw std::runtime_error(root_ +
                             ": not a readable store (no index file, or it cannot be read)");
  }
}

std::vector<Day> StoreSession::Days() const {
  std::vector<Day> days;
  QUODEX_SearchDay(SearchPrefix(root_).c_str(), reinterpret_cast<uintptr_t>(&days), CollectDay);
  return days;
}

std::vector<FragmentEntry> StoreSession::Fragments(const Day& day) const {
  std::vector<FragmentEntry> fragments;
  QUODEX_SearchFile(day.path.c_str(), reinterpret_cast<uintptr_t>(&fragments), CollectFragment);
  return fragments;
}

std::vector<FragmentEntry> StoreSession::AllFragments() const {
  std::vector<FragmentEntry> all;
  for (const Day& day : Days()) {
    // The loop keeps the returned vector alive, so its entries can be moved out. The result stays
    // in day order.
    for (FragmentEntry& fragment : Fragments(day)) {
      all.push_back(std::move(fragment));
    }
  }
  return all;
}

FragmentReader::FragmentReader(const FragmentEntry& fragment) {
  // A throw from the constructor means the destructor does not run, so a handle that never opened
  // is not closed.
  if (QUODEX_FEOpenFile(fragment.path.c_str(), fragment.channel, 0, 0, 0, &handle_) != QUODEX_OK) {
    handle_ = 0;
    throw std::runtime_error(fragment.path + ": the fragment cannot be opened (its data file is " +
                             "missing or unreadable)");
  }
}

FragmentReader::~FragmentReader() {
  QUODEX_FECloseFile(handle_);
}

FileInfo FragmentReader::Info() const {
  FileInfo info{};
  QUODEX_FEGetFileInfo(handle_, &info);
  return info;
}

WaveInfo FragmentReader::Wave() const {
  WaveInfo wave;
  QUODEX_FEGetWaveFormat(handle_, &wave.format, &wave.block_size, &wave.type, &wave.param);
  return wave;
}

bool FragmentReader::Next(StreamFrame* frame) {
  alignas(8) FrameInfo info{};
  // Any status but QUODEX_OK ends the reading, so the end of the fragment and a failed read look
  // alike to the caller, and *frame keeps its former content.
  if (QUODEX_FEReadFrame(handle_, &info, 0) != QUODEX_OK) {
    return false;
  }
  frame->pts = info.pts;
  frame->kind = info.kind;
  frame->data = info.data;
  frame->size = static_cast<size_t>(info.deliveredSize);
  return true;
}

void FragmentReader::Rewind() {
  QUODEX_FESeekBegin(handle_);
}

bool FragmentReader::SeekKeyFrame(uint64_t pts) {
  return QUODEX_FESeekIFrame(handle_, pts) == QUODEX_OK;
}

void EnableTrace() {
  quodex_set_debug_listener(PrintTraceLine, nullptr);
}

}  // namespace quodex::cli
