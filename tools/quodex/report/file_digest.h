// SHA-256 of a file as evidence hashes are quoted: lower-case hex.
#pragma once

#include <optional>
#include <string>

namespace quodex::cli::report {

// None when the file cannot be opened or read to its end.
std::optional<std::string> Sha256Hex(const std::string& path);

}  // namespace quodex::cli::report
