// --archive and --db, alike for ingest and find.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace quodex::cli {

void AddArchiveOptions(CLI::App& command, std::string* archive, std::string* db);

}  // namespace quodex::cli
