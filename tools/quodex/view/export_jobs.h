// Clips exported from the page: each job runs this program's own export
// command (the same code path as 'quodex export') into the export folder and
// reports its progress events. Jobs at once are limited.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "view/http_server.h"

namespace quodex::cli::view {

struct ExportFile {
  std::string name;  // in the export folder
  uintmax_t size = 0;
};

struct ExportJob {
  int id = 0;
  int64_t from_us = 0;  // the clip, in the recorder's time
  int64_t to_us = 0;
  std::string state = "running";  // running, done, failed
  double progress = 0;
  int channels = 1;
  int channels_done = 0;
  std::string base;  // the outputs' path without extension
  std::vector<std::string> files;
  std::vector<ExportFile> outputs;  // the same files, once written
  std::string message;
  std::shared_ptr<cli::ChildProcess> child;  // the export running it
};

class ExportJobs {
 public:
  static constexpr size_t kMaxRunning = 1;

  // Channels: those the card recorded, the only ones an export may name.
  ExportJobs(std::string root, std::string export_dir, std::set<int> channels);
  // Ends the jobs still running.
  ~ExportJobs();
  ExportJobs(const ExportJobs&) = delete;
  ExportJobs& operator=(const ExportJobs&) = delete;

  void AddRoutes(HttpServer& server);
  // Whether a job is still running.
  bool Running();

 private:
  void Start(const HttpRequest& request, HttpResponse& response);
  nlohmann::json List();
  void Follow(std::shared_ptr<ExportJob> job);
  void TakeLine(ExportJob& job, const std::string& line, bool from_stderr);

  std::string root_;
  std::string export_dir_;
  std::set<int> channels_;
  std::mutex lock_;
  std::vector<std::shared_ptr<ExportJob>> jobs_;
  std::vector<std::thread> followers_;
};

}  // namespace quodex::cli::view
