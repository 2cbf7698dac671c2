// The JSON sidecar of an export: what was exported from where, with the
// source data files' SHA-256.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "progress.h"

namespace quodex::cli {

// Hex SHA-256 of a file, read in chunks.
std::string Sha256OfFile(const std::string& path, Progress& progress);

void WriteSidecar(const std::string& path, const nlohmann::json& content);

}  // namespace quodex::cli
