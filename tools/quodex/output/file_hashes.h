// SHA-256 of whole files on threads of their own, so that hashing the store's
// data files and the finished outputs overlaps with reading and muxing. Each
// path is hashed once per run, from its bytes as they are then: nothing is
// kept between runs that a changed file could fool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "progress.h"

namespace quodex::cli::inline output {

class FileHashes {
 public:
  // Files are read in blocks beside the run's other work: each window
  // unmapped would flush the TLB of every other thread, the muxer's too.
  // Alone, a file is hashed from mapped windows, without copying it.
  explicit FileHashes(ProgressMode mode, bool alone = false);
  // Stops the work still queued or running and waits for its threads.
  ~FileHashes();
  FileHashes(const FileHashes&) = delete;
  FileHashes& operator=(const FileHashes&) = delete;

  // Queues path; a path queued before is not hashed again. With fd, the
  // file that path names as it is already open: it is read through a copy
  // of that descriptor rather than opened again.
  void Start(const std::string& path, int fd = -1);
  // Waits for path's hash (queuing it first if need be), with a progress bar
  // named after shown (the path by default); throws what the hashing met.
  std::string Hex(const std::string& path, const std::string& shown = "");

 private:
  struct Job;
  void Work();
  void Run(Job& job);
  uint64_t HashMapped(int fd, class Sha256& hash, Job& job);

  ProgressMode mode_;
  bool alone_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::vector<std::shared_ptr<Job>> queue_;  // in the order started
  size_t next_ = 0;
  size_t idle_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// Hex SHA-256 of a file read in blocks, with a progress bar over its size
// named after shown (the path by default).
std::string Sha256OfFile(const std::string& path, ProgressMode mode, const std::string& shown = "");

}  // namespace quodex::cli::inline output
