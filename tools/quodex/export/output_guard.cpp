/*
 * Vets an output path and throws at the first check that fails. Both paths are first made absolute
 * with their links resolved, so that a link leading into the store counts as inside it.
 */
#include "export/output_guard.h"

#include <filesystem>
#include <stdexcept>

namespace quodex::cli {

namespace {

namespace fs = std::filesystem;

// Compares whole components, so /store2/a is not inside /store; the folder itself counts as
// inside.
bool IsInside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) {
      return false;
    }
  }
  return true;
}

}  // namespace

void CheckOutputPath(const std::string& output, const std::string& store_root, bool force) {
  const fs::path target = fs::weakly_canonical(fs::absolute(output));
  const fs::path store = fs::weakly_canonical(fs::absolute(store_root));
  if (IsInside(target, store)) {
    throw std::runtime_error(output + ": refused: it lies inside the store " + store_root +
                             ", which is never written");
  }
  // symlink_status does not follow the link, so a dangling one also counts as existing.
  if (fs::exists(fs::symlink_status(output)) && !force) {
    throw std::runtime_error(output + ": already exists (use --force to overwrite it)");
  }
  if (fs::exists(output) && !fs::is_regular_file(output)) {
    throw std::runtime_error(output + ": not a regular file");
  }
  if (!fs::is_directory(target.parent_path())) {
    throw std::runtime_error(output + ": its folder " + target.parent_path().string() +
                             " does not exist");
  }
}

}  // namespace quodex::cli
