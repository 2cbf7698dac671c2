// The store is never written: an output inside it, one that is the same
// file as one of its files (a hard link) or one in a store folder reached
// by another name is refused, and no output is overwritten without --force.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <utility>

namespace quodex::cli::inline output {

class StoreGuard {
 public:
  // Notes the identity of every file and folder under the store.
  explicit StoreGuard(const std::string& store_root);
  // Throws std::runtime_error naming the output and the reason.
  void Check(const std::string& output, bool force) const;

 private:
  using Identity = std::pair<dev_t, ino_t>;
  std::string root_;
  std::set<Identity> files_;
  std::set<Identity> folders_;
};

}  // namespace quodex::cli::inline output
