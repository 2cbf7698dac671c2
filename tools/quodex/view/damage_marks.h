// Where a card is damaged, as 'quodex check --json' finds it, placed on the
// timeline: per channel the time spans of the fragments (or of the data
// files) the findings name. The check reads the whole store, so it runs in
// the background while the page is already in use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.h"

namespace quodex::cli::view {

class DamageMarks {
 public:
  explicit DamageMarks(std::string root);
  ~DamageMarks();
  DamageMarks(const DamageMarks&) = delete;
  DamageMarks& operator=(const DamageMarks&) = delete;

  // {"state": "checking" | "done" | "failed", "verdict", "marks": [...]}
  nlohmann::json Json();

 private:
  void Run();

  std::string root_;
  std::mutex lock_;
  nlohmann::json result_;
  std::unique_ptr<cli::ChildProcess> check_;  // once started
  std::thread worker_;
};

}  // namespace quodex::cli::view
