// quodex: browse, export and check a vehicle recorder's store through the
// quodex library.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string_view>

#include <openssl/crypto.h>
#include <CLI/Version.hpp>
#include <nlohmann/json_fwd.hpp>
#include <pugixml.hpp>

#include "commands.h"
#include "manual.h"
#include "media/av_library.h"
#include "output/signals.h"
#include "store/fragment_select.h"
#include "store/library_session.h"
#include "times.h"
#include "version.h"

namespace {

constexpr int kUsageError = 2;

// CLI11 would only say that a subcommand is required.
bool RejectUnknownCommand(CLI::App& app, int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    return false;
  }
  std::string names;
  for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
    if (command->get_name() == argv[1]) {
      return false;
    }
    names += (names.empty() ? "" : ", ") + command->get_name();
  }
  std::fprintf(stderr, "quodex: '%s' is not a command; the commands are %s (see quodex --help)\n",
               argv[1], names.c_str());
  return true;
}

#define QUODEX_TEXT(x) QUODEX_TEXT_OF(x)
#define QUODEX_TEXT_OF(x) #x

// The tool's and the library's version, then the libraries the tool uses:
// FFmpeg and OpenSSL as loaded now, the others as built with.
// FFmpeg is loaded only when asked for, as for any command.
std::string VersionText() {
  constexpr char kBuiltWith[] =
      "CLI11 " CLI11_VERSION
      ", nlohmann-json " QUODEX_TEXT(NLOHMANN_JSON_VERSION_MAJOR) "." QUODEX_TEXT(
          NLOHMANN_JSON_VERSION_MINOR) "." QUODEX_TEXT(NLOHMANN_JSON_VERSION_PATCH);
  // 1130 is 1.13.
  const std::string pugixml =
      std::to_string(PUGIXML_VERSION / 1000) + "." + std::to_string(PUGIXML_VERSION % 1000 / 10);
  return std::string("quodex ") + quodex::cli::kToolVersion + "\n" +
         "libquodex " QUODEX_VERSION_STRING "\n" + quodex::cli::AvVersionText() + "\n" +
         OpenSSL_version(OPENSSL_VERSION) + "\n" + kBuiltWith + ", pugixml " + pugixml +
         ", libmicrohttpd " QUODEX_MHD_VERSION;
}

// The message, then the usage line of the subcommand given (or the tool's).
int UsageError(CLI::App& app, const std::string& message) {
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  const CLI::App* command = chosen.empty() ? &app : chosen.front();
  const std::string name = chosen.empty() ? "quodex" : "quodex " + command->get_name();
  std::fprintf(stderr, "quodex: %s\n%s", message.c_str(),
               CLI::Formatter().make_usage(command, name).c_str());
  return kUsageError;
}

void AddGlobalOptions(CLI::App& app, quodex::cli::GlobalOptions& globals) {
  app.add_flag("--trace", globals.trace, "Print the library's trace lines on stderr");
  app.add_option("--progress", globals.progress,
                 "Progress of long work on stderr: auto (a bar when stderr is a terminal), "
                 "json (one event per line) or none")
      ->check(CLI::IsMember({"auto", "json", "none"}));
  app.add_option("--zone", globals.zone,
                 "The zone the recorder's clock was set to, an IANA name (Europe/Berlin) or an "
                 "offset from UTC (+05:30); the computer's zone when left out");
  app.add_flag("--all-fragments", globals.all_fragments,
               "Also show fragments whose times lie outside the range the index gives their "
               "data file (what a data file of random bytes yields)");
}

// Hidden: "quodex --man-page [COMMAND]" writes a page's roff source, which
// the build turns into the installed manual.
int PrintManPage(const CLI::App& app, int argc, char** argv) {
  const CLI::App* command = nullptr;
  if (argc > 2) {
    for (const CLI::App* candidate : app.get_subcommands([](const CLI::App*) { return true; })) {
      if (candidate->get_name() == argv[2]) {
        command = candidate;
      }
    }
    if (command == nullptr) {
      std::fprintf(stderr, "quodex: '%s' is not a command\n", argv[2]);
      return kUsageError;
    }
  }
  std::fputs(quodex::cli::ManPage(app, command, quodex::cli::kToolVersion).c_str(), stdout);
  return 0;
}

// Hidden: "quodex __complete WORD..." answers the shells' completion scripts
// with how to complete the last word ("words", "files" or "folders"), then
// the words, one a line.
int PrintCompletion(const CLI::App& app, int argc, char** argv) {
  using quodex::cli::Completion;
  std::vector<std::string> words(argv + 2, argv + argc);
  if (words.empty()) {
    words.emplace_back();
  }
  Completion completion = quodex::cli::Complete(app, words);
  if (completion.fragment_ids) {
    try {
      const quodex::cli::StoreSession session(completion.root);
      completion.words =
          quodex::cli::Matching(quodex::cli::FragmentIds(session.AllFragments()), words.back());
    } catch (const std::exception&) {
      // Not a store (yet): nothing to offer.
    }
  }
  const char* kind = completion.kind == Completion::Kind::kFiles     ? "files"
                     : completion.kind == Completion::Kind::kFolders ? "folders"
                                                                     : "words";
  std::printf("%s\n", kind);
  for (const std::string& word : completion.words) {
    std::printf("%s\n", word.c_str());
  }
  return 0;
}

void PrintTimeNotes() {
  for (const std::string& note : quodex::cli::TimeNotes()) {
    std::fprintf(stderr, "quodex: warning: %s\n", note.c_str());
  }
}

int Run(CLI::App& app, const quodex::cli::CommandRunner& run) {
  try {
    return run();
  } catch (const quodex::cli::Interrupted& stop) {
    std::fprintf(stderr, "quodex: %s\n", stop.what());
    return quodex::cli::InterruptExitCode();
  } catch (const std::invalid_argument& error) {
    return UsageError(app, error.what());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quodex: %s\n", error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quodex::cli;
  CLI::App app{
      "quodex: browse, export and check the recordings a vehicle video recorder leaves on its\n"
      "card or disk. The store is only ever read; nothing in it is opened for writing.",
      "quodex"};
  app.set_version_flag("--version", VersionText);
  app.require_subcommand(1);
  // Global options are taken after the subcommand too.
  app.fallthrough();
  GlobalOptions globals;
  AddGlobalOptions(app, globals);
  CommandRunner run;
  AddDaysCommand(app, globals, &run);
  AddLsCommand(app, globals, &run);
  AddInfoCommand(app, globals, &run);
  AddFramesCommand(app, globals, &run);
  AddExportCommand(app, globals, &run);
  AddCheckCommand(app, globals, &run);
  AddSalvageCommand(app, globals, &run);
  AddReportCommand(app, globals, &run);
  AddPlayCommand(app, globals, &run);
  AddViewCommand(app, globals, &run);
  AddIngestCommand(app, globals, &run);
  AddFindCommand(app, globals, &run);
  if (argc >= 2 && std::string_view(argv[1]) == "--man-page") {
    return PrintManPage(app, argc, argv);
  }
  if (argc >= 2 && std::string_view(argv[1]) == "__complete") {
    return PrintCompletion(app, argc, argv);
  }
  if (argc < 2) {
    std::fprintf(stderr, "%s", app.help().c_str());
    return kUsageError;
  }
  if (RejectUnknownCommand(app, argc, argv)) {
    return kUsageError;
  }
  try {
    app.parse(argc, argv);
    // The library reads the store's clock in the process zone from its first call.
    UseZone(globals.zone);
  } catch (const CLI::ParseError& error) {
    return error.get_exit_code() == 0 ? app.exit(error) : UsageError(app, error.what());
  } catch (const std::invalid_argument& error) {
    return UsageError(app, error.what());
  }
  if (globals.trace) {
    EnableTrace();
  }
  StoreSession::ShowAllFragments(globals.all_fragments);
  const int code = Run(app, run);
  PrintTimeNotes();
  return code;
}
