// Progress of long work on stderr: a bar with rate and ETA when stderr is a
// terminal, JSON lines with --progress json, nothing otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quodex::cli {

enum class ProgressMode { kAuto, kJson, kNone };

ProgressMode ParseProgressMode(const std::string& text);
bool StderrIsTerminal();

class Progress {
 public:
  // total in units ("s" of recording, "B" of data); 0 when unknown.
  Progress(ProgressMode mode, std::string task, double total, std::string unit);
  // Work that began before it is shown: rates count from started.
  Progress(ProgressMode mode, std::string task, double total, std::string unit,
           std::chrono::steady_clock::time_point started);
  ~Progress();
  void Update(double done);
  // The work is complete: the bar ends full.
  void Finish();

 private:
  // Ends the bar where the work stopped (also when it fails).
  void Close();
  void DrawBar(double rate) const;
  void EmitJson(double rate, const char* event) const;

  bool bar_ = false;
  bool json_ = false;
  bool finished_ = false;
  std::string task_;
  double total_ = 0;
  double done_ = 0;
  std::string unit_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_drawn_;
};

}  // namespace quodex::cli
