// The manual pages and the shells' completion, both read off the tool's
// command-line definitions so that neither can drift from --help.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace quodex::cli {

// man(7) source of quodex(1) when command is null, else of quodex-COMMAND(1).
std::string ManPage(const CLI::App& app, const CLI::App* command, const std::string& version);

struct Completion {
  // How the shell completes: from words, or with its own file names.
  enum class Kind { kWords, kFiles, kFolders };
  Kind kind = Kind::kWords;
  std::vector<std::string> words;
  // Set when the word is a fragment id: the words then come from this store.
  bool fragment_ids = false;
  std::string root;
};

// What may stand at the last of words, the command line after "quodex" (the
// last word is the one being completed, possibly empty).
Completion Complete(const CLI::App& app, const std::vector<std::string>& words);

// Keeps the words that begin with prefix.
std::vector<std::string> Matching(const std::vector<std::string>& words, const std::string& prefix);

// The names --zone takes from the zone database.
std::vector<std::string> ZoneNames();

}  // namespace quodex::cli
