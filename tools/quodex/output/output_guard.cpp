/*
 * Refuses outputs that would land in the store, by path and by device and inode. The constructor
 * walks the store once; Check compares against that snapshot, so entries added later are known by
 * path alone. Check tests the store before it looks at force, so force cannot lift those refusals.
 */
#include "output/output_guard.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace quodex::cli::inline output {

namespace {

namespace fs = std::filesystem;

// Compares whole components: /a/store2 is not inside /a/store, but /a/store itself is.
bool IsInside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) {
      return false;
    }
  }
  return true;
}

// stat follows symbolic links, so a link yields its target's identity.
std::optional<std::pair<dev_t, ino_t>> IdentityOf(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return std::pair{info.st_dev, info.st_ino};
}

}  // namespace

StoreGuard::StoreGuard(const std::string& store_root) : root_(store_root) {
  // The iterator does not visit the root itself.
  if (auto root = IdentityOf(store_root)) {
    folders_.insert(*root);
  }
  std::error_code error;
  for (fs::recursive_directory_iterator it(store_root, error), end; !error && it != end;
       it.increment(error)) {
    if (auto identity = IdentityOf(it->path())) {
      (it->is_directory(error) ? folders_ : files_).insert(*identity);
    }
  }
}

void StoreGuard::Check(const std::string& output, bool force) const {
  // Resolves links in the part that exists; the output itself may still be missing.
  const fs::path target = fs::weakly_canonical(fs::absolute(output));
  const fs::path store = fs::weakly_canonical(fs::absolute(root_));
  const auto folder = IdentityOf(target.parent_path());
  const auto file = IdentityOf(output);
  if (IsInside(target, store) || (folder && folders_.count(*folder) != 0)) {
    throw std::runtime_error(output + ": refused: it lies inside the store " + root_ +
                             ", which is never written");
  }
  if (file && files_.count(*file) != 0) {
    throw std::runtime_error(output + ": refused: it is a file of the store " + root_ +
                             " under another name, and the store is never written");
  }
  // The link itself is examined here, so a dangling one also needs force.
  if (fs::exists(fs::symlink_status(output)) && !force) {
    throw std::runtime_error(output + ": already exists (use --force to overwrite it)");
  }
  // This one follows links: even with force, a device or folder is refused.
  if (fs::exists(output) && !fs::is_regular_file(output)) {
    throw std::runtime_error(output + ": not a regular file");
  }
  if (!folder || !fs::is_directory(target.parent_path())) {
    throw std::runtime_error(output + ": its folder " + target.parent_path().string() +
                             " does not exist");
  }
}

}  // namespace quodex::cli::inline output
