// A fresh folder under the system's temporary folder, removed afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quodex::testing {

// Each object owns its folder on disk; copying is deleted because two owners would both remove it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string Child(const std::string& name) const { return (path_ / name).string(); }
  void WriteFile(const std::string& name, const std::string& bytes) const;
  // Takes a full path, unlike WriteFile, so it can read files outside the folder too.
  static std::string ReadFile(const std::string& path);

 private:
  std::filesystem::path path_;
};

}  // namespace quodex::testing
