/*
 * Reports on stderr how far a long task has come, as a redrawn bar, as JSON lines or not at all.
 * The constructor fixes the form, Update stores the amount and draws if the redraw interval has
 * passed, and Finish or the destructor leads to Close, which shows the closing state once. Rates
 * are means since the start time, not momentary ones. The members are changed without a lock, so
 * calls on one object must not overlap.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace quodex::cli {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;

std::string Clock(double seconds) {
  // Half a second is added so that the cast rounds: 3725.6 becomes 3726 and prints as 1:02:06.
  const long whole = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  return text;
}

// Amounts in the units people read: 3.4 MB and 1.5 MB/s rather than bytes.
std::string Amount(double amount, const std::string& unit) {
  char text[48];
  if (unit != "B") {
    std::snprintf(text, sizeof text, "%.1f %s", amount, unit.c_str());
    return text;
  }
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  size_t step = 0;
  // Steps are decimal: 3400000 is divided twice and reads 3.4 MB. The bound on step keeps larger
  // amounts in TB.
  while (amount >= 1000 && step + 1 < std::size(kUnits)) {
    amount /= 1000;
    ++step;
  }
  std::snprintf(text, sizeof text, step == 0 ? "%.0f %s" : "%.1f %s", amount, kUnits[step]);
  return text;
}

}  // namespace

ProgressMode ParseProgressMode(const std::string& text) {
  if (text == "auto") {
    return ProgressMode::kAuto;
  }
  if (text == "json") {
    return ProgressMode::kJson;
  }
  if (text == "none") {
    return ProgressMode::kNone;
  }
  throw std::invalid_argument("--progress takes auto, json or none, not '" + text + "'");
}

Progress::Progress(ProgressMode mode, std::string task, double total, std::string unit)
    : Progress(mode, std::move(task), total, std::move(unit), std::chrono::steady_clock::now()) {}

Progress::Progress(ProgressMode mode, std::string task, double total, std::string unit,
                   std::chrono::steady_clock::time_point started)
    : bar_(mode == ProgressMode::kAuto && StderrIsTerminal()),
      json_(mode == ProgressMode::kJson),
      task_(std::move(task)),
      total_(total),
      unit_(std::move(unit)),
      started_(started),
      last_drawn_(std::chrono::steady_clock::now()) {
  if (json_) {
    EmitJson(0, "start");
  }
}

Progress::~Progress() {
  Close();
}

void Progress::Update(double done) {
  done_ = done;
  if (!bar_ && !json_) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // last_drawn_ starts at construction, so updates in the first 100 ms draw nothing. Close does
  // not pass this check, so the final amount is shown however short the task was.
  if (now - last_drawn_ < kRedrawInterval) {
    return;
  }
  last_drawn_ = now;
  const double elapsed = std::chrono::duration<double>(now - started_).count();
  const double rate = elapsed > 0 ? done_ / elapsed : 0;
  if (bar_) {
    DrawBar(rate);
  } else {
    EmitJson(rate, "progress");
  }
}

void Progress::Finish() {
  if (!finished_ && total_ > 0) {
    // An amount already past the total is kept.
    done_ = std::max(done_, total_);  // the last frame's time falls short of the end
  }
  Close();
}

void Progress::Close() {
  // The destructor comes here after Finish too; the flag makes that second call do nothing.
  if (finished_) {
    return;
  }
  finished_ = true;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const double rate = elapsed > 0 ? done_ / elapsed : 0;
  if (bar_) {
    // Drawn full once, then cleared: the next task's bar takes the line.
    DrawBar(rate);
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
  } else if (json_) {
    // Work that ended early sends this event as well, with the amount it reached.
    EmitJson(rate, "done");
  }
}

void Progress::DrawBar(double rate) const {
  // Capped at 1, since an overshoot would make the count of spaces below negative and its cast to
  // size_t huge.
  const double fraction = total_ > 0 ? std::min(done_ / total_, 1.0) : 0;
  const int filled = static_cast<int>(fraction * kBarWidth);
  const std::string bar = std::string(static_cast<size_t>(filled), '#') +
                          std::string(static_cast<size_t>(kBarWidth - filled), ' ');
  // With 30 of 120 done at 2 per second, the 90 left give 0:00:45.
  const std::string eta = rate > 0 && total_ > 0 ? Clock((total_ - done_) / rate) : "?";
  const std::string of = unit_ == "B" && total_ > 0 ? " of " + Amount(total_, unit_) : "";
  // The escape sequence at the end clears what a longer earlier line left behind.
  std::fprintf(stderr, "\r%s [%s] %3.0f%%%s %s/s ETA %s \x1b[K", task_.c_str(), bar.c_str(),
               fraction * 100, of.c_str(), Amount(rate, unit_).c_str(), eta.c_str());
  std::fflush(stderr);
}

void Progress::EmitJson(double rate, const char* event) const {
  nlohmann::json line = {{"event", event},  {"task", task_}, {"done", done_},
                         {"total", total_}, {"unit", unit_}, {"rate", rate}};
  if (rate > 0 && total_ > 0) {
    line["eta_s"] = (total_ - done_) / rate;
  }
  std::fprintf(stderr, "%s\n", line.dump().c_str());
}

}  // namespace quodex::cli
