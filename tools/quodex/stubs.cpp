/*
 * Empty definitions: calling either function registers no command.
 */
#include "commands.h"
namespace quodex::cli {
void AddExportCommand(CLI::App&, const GlobalOptions&, CommandRunner*) {}
void AddCheckCommand(CLI::App&, const GlobalOptions&, CommandRunner*) {}
}  // namespace quodex::cli
