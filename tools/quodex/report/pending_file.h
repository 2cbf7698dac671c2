// An output written under a temporary name beside its final one and renamed
// into place only when complete, so a failed run leaves nothing under the
// final name.
#pragma once

#include <string>

namespace quodex::cli::report {

class PendingFile {
 public:
  // Throws std::runtime_error naming the file when its folder is not writable.
  explicit PendingFile(const std::string& final_path);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Keeps the final name's extension, for programs that go by it.
  const std::string& temporary_path() const { return temporary_; }
  void Write(const std::string& text);
  void Commit();

 private:
  std::string final_;
  std::string temporary_;
  bool committed_ = false;
};

}  // namespace quodex::cli::report
