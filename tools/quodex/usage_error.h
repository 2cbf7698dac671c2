// A request that cannot be met whatever the store holds: options that do not
// go together or an output the tool cannot write. The tool exits with 2.
#pragma once

#include <stdexcept>

namespace quodex::cli {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quodex::cli
