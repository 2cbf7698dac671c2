#include "commands.h"
namespace quodex::cli {
void AddCheckCommand(CLI::App&, const GlobalOptions&, CommandRunner*) {}
}  // namespace quodex::cli
