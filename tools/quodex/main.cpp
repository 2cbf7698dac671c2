// quodex: browse, export and check a vehicle recorder's store through the
// quodex library.
#include <cstdio>
#include <exception>

#include "commands.h"
#include "library_host.h"
#include "version.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  using namespace quodex::cli;
  CLI::App app{
      "quodex: browse, export and check the recordings a vehicle video recorder leaves on its\n"
      "card or disk. The store is only ever read; nothing in it is opened for writing."};
  app.set_version_flag("--version", std::string("quodex ") + kToolVersion);
  app.require_subcommand(1);
  GlobalOptions globals;
  app.add_flag("--trace", globals.trace, "Print the library's trace lines on stderr");
  app.add_option("--progress", globals.progress,
                 "Progress of long work on stderr: auto (a bar when stderr is a terminal), "
                 "json (one event per line) or none")
      ->check(CLI::IsMember({"auto", "json", "none"}));
  CommandRunner run;
  AddDaysCommand(app, globals, &run);
  AddLsCommand(app, globals, &run);
  AddInfoCommand(app, globals, &run);
  AddFramesCommand(app, globals, &run);
  AddExportCommand(app, globals, &run);
  AddCheckCommand(app, globals, &run);
  AddViewCommand(app, globals, &run);
  if (RejectUnknownCommand(app, argc, argv)) {
    return 1;
  }
  CLI11_PARSE(app, argc, argv);
  if (globals.trace) {
    EnableTrace();
  }
  try {
    return run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quodex: %s\n", error.what());
    return 1;
  }
}
