/*
 * Derives manual pages and shell completions from the CLI11 description of the tool. ManPage
 * builds the tool's page or one command's page; texts taken from the app go through Roff, while
 * the markup around them is written raw. Complete replays the words before the last one to find
 * the command, an option still waiting for its value and the arguments given, then collects
 * candidates for the last word and filters them with Matching. Fragment ids are the exception:
 * Complete only flags them and names the root, and its caller looks them up.
 */
#include "manual.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>

#include <date/tz.h>

namespace quodex::cli {

namespace {

// Escapes text for roff: backslashes and hyphens, and a leading '.' or '\''
// that would make a line a request. Lines are joined; a blank line starts a
// new paragraph.
std::string Roff(const std::string& text) {
  std::string out;
  // Callers put the result at the start of a line as well as inside one, so the first character is
  // treated as a line start. After that only .PP opens a new line, since single line feeds become
  // spaces.
  bool line_start = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        // Takes the whole run of line feeds, so several blank lines still give one .PP.
        while (i + 1 < text.size() && text[i + 1] == '\n') {
          ++i;
        }
        out += "\n.PP\n";
        line_start = true;
      } else {
        out += ' ';
      }
      continue;
    }
    if (line_start && (c == '.' || c == '\'')) {
      // \& prints nothing but keeps the dot or quote from being the line's first character.
      out += "\\&";
    }
    line_start = false;
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The tool's description without its leading "quodex: ".
std::string Described(std::string text) {
  const std::string prefix = "quodex: ";
  if (text.rfind(prefix, 0) == 0) {
    text.erase(0, prefix.size());
    if (!text.empty()) {
      text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    }
  }
  return text;
}

// The first clause of a description, for the NAME line.
std::string Summary(std::string text) {
  // Has to come before the cut: the colon in "quodex: " would otherwise end the summary after the
  // tool's name.
  text = Described(text);
  const size_t end = text.find_first_of(".:;");
  text = text.substr(0, end);
  std::replace(text.begin(), text.end(), '\n', ' ');
  // The NAME line reads on in lower case, so "List days" becomes "list days". A second capital
  // marks an abbreviation, and "ISO times" stays as it is.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// CLI11 gives flags a type size of 0. The pages use this to print a value's type, and Complete to
// decide whether the next word belongs to the option.
bool TakesValue(const CLI::Option& option) {
  return option.get_type_size_max() > 0 && !option.get_type_name().empty();
}

std::vector<const CLI::Option*> Named(const CLI::App& app) {
  return app.get_options([](const CLI::Option* option) { return option->nonpositional(); });
}

std::vector<const CLI::Option*> Positionals(const CLI::App& app) {
  return app.get_options([](const CLI::Option* option) { return !option->nonpositional(); });
}

std::vector<const CLI::App*> Commands(const CLI::App& app) {
  // With a filter CLI11 goes through the defined subcommands; without one it returns those parsed,
  // and nothing has been parsed when a page or completion is made.
  return app.get_subcommands([](const CLI::App*) { return true; });
}

// ".TP" with the option's names in bold and its value in italics.
void WriteOption(std::ostringstream& page, const CLI::Option& option) {
  std::string names;
  for (const std::string& name : option.get_snames()) {
    names += (names.empty() ? "" : ", ") + std::string("\\fB\\-") + Roff(name) + "\\fR";
  }
  for (const std::string& name : option.get_lnames()) {
    names += (names.empty() ? "" : ", ") + std::string("\\fB\\-\\-") + Roff(name) + "\\fR";
  }
  page << ".TP\n" << names;
  if (TakesValue(option)) {
    page << " \\fI" << Roff(option.get_type_name()) << "\\fR";
  }
  page << '\n' << Roff(option.get_description());
  if (option.get_required()) {
    page << " (required)";
  }
  // Sorted by name: the sets hold pointers, whose order varies between runs.
  for (const auto& [label, others] :
       {std::pair{"not with", option.get_excludes()}, std::pair{"only with", option.get_needs()}}) {
    std::map<std::string, bool> others_named;  // an option's name in bold, an argument's in italics
    for (const CLI::Option* other : others) {
      others_named.emplace(other->get_name(), other->nonpositional());
    }
    std::string list;
    for (const auto& [name, bold] : others_named) {
      list +=
          (list.empty() ? "" : ", ") + std::string(bold ? "\\fB" : "\\fI") + Roff(name) + "\\fR";
    }
    if (!list.empty()) {
      page << " (" << label << ' ' << list << ')';
    }
  }
  page << '\n';
}

void WriteOptions(std::ostringstream& page, const std::vector<const CLI::Option*>& options) {
  for (const CLI::Option* option : options) {
    WriteOption(page, *option);
  }
}

// Starts both kinds of page, because man macros expect .TH first. The .nh and .ad l requests turn
// off hyphenation and right justification.
void WriteHeader(std::ostringstream& page, const std::string& name, const std::string& version,
                 const std::string& summary) {
  // No date: the page is the same whenever it is built.
  page << ".TH " << Roff(Upper(name)) << " 1 \"\" \"quodex " << Roff(version)
       << "\" \"User Commands\"\n"
       << ".nh\n.ad l\n"
       << ".SH NAME\n"
       << Roff(name) << " \\- " << Roff(summary) << '\n';
}

std::string ToolPage(const CLI::App& app, const std::string& version) {
  std::ostringstream page;
  WriteHeader(page, "quodex", version, Summary(app.get_description()));
  page << ".SH SYNOPSIS\n"
       << ".B quodex\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fICOMMAND OPTIONS\\fR]\n"
       << ".SH DESCRIPTION\n"
       << Roff(Described(app.get_description())) << '\n'
       << ".PP\nEach command has its own page, and prints its options with \\fB\\-\\-help\\fR.\n"
       << ".SH COMMANDS\n";
  for (const CLI::App* command : Commands(app)) {
    page << ".TP\n\\fB" << Roff(command->get_name()) << "\\fR\n"
         << Roff(command->get_description()) << "; see \\fBquodex\\-" << Roff(command->get_name())
         << "\\fR(1).\n";
  }
  page << ".SH OPTIONS\nThese options are taken before or after the command.\n";
  WriteOptions(page, Named(app));
  page << ".SH SEE ALSO\n";
  std::string see;
  for (const CLI::App* command : Commands(app)) {
    // The comma goes before each further name, so the last one has none after it.
    see += (see.empty() ? "" : ",\n") + std::string("\\fBquodex\\-") + Roff(command->get_name()) +
           "\\fR(1)";
  }
  page << see << '\n';
  return page.str();
}

std::string CommandPage(const CLI::App& app, const CLI::App& command, const std::string& version) {
  std::ostringstream page;
  const std::string name = "quodex-" + command.get_name();
  WriteHeader(page, name, version, Summary(command.get_description()));
  page << ".SH SYNOPSIS\n.B quodex " << Roff(command.get_name()) << "\n[\\fIOPTIONS\\fR]";
  const auto positionals = Positionals(command);
  for (const CLI::Option* positional : positionals) {
    const std::string text = "\\fI" + Roff(positional->get_name()) + "\\fR";
    // Brackets mark an argument that may be left out.
    page << ' ' << (positional->get_required() ? text : "[" + text + "]");
  }
  page << "\n.SH DESCRIPTION\n" << Roff(command.get_description()) << '\n';
  if (!command.get_footer().empty()) {
    page << ".PP\n" << Roff(command.get_footer()) << '\n';
  }
  if (!positionals.empty()) {
    page << ".SH ARGUMENTS\n";
    for (const CLI::Option* positional : positionals) {
      page << ".TP\n\\fI" << Roff(positional->get_name()) << "\\fR\n"
           << Roff(positional->get_description()) << '\n';
    }
  }
  page << ".SH OPTIONS\n";
  WriteOptions(page, Named(command));
  page << ".SH GLOBAL OPTIONS\nTaken before or after the command; see \\fBquodex\\fR(1).\n";
  const CLI::Option* version_flag = app.get_version_ptr();
  std::vector<const CLI::Option*> globals = Named(app);
  // The tool's help and version flags are left out, as neither acts as a global option of a
  // command. A null version_flag matches no option.
  std::erase_if(globals, [&](const CLI::Option* option) {
    return option == app.get_help_ptr() || option == version_flag;
  });
  WriteOptions(page, globals);
  page << ".SH SEE ALSO\n\\fBquodex\\fR(1)\n";
  return page.str();
}

// Searches the command before the tool, so a command's option wins over a global one of the same
// name. command may be null, as it is until a command word has been read; word keeps its dashes.
const CLI::Option* FindNamed(const CLI::App* command, const CLI::App& app,
                             const std::string& word) {
  for (const CLI::App* where : {command, &app}) {
    if (where == nullptr) {
      continue;
    }
    for (const CLI::Option* option : Named(*where)) {
      if (option->check_name(word)) {
        return option;
      }
    }
  }
  return nullptr;
}

// CLI11 stores the names bare, so the dashes are put back for comparison with what was typed.
void AddNames(std::vector<std::string>& words, const CLI::App& app) {
  for (const CLI::Option* option : Named(app)) {
    for (const std::string& name : option->get_lnames()) {
      words.push_back("--" + name);
    }
    for (const std::string& name : option->get_snames()) {
      words.push_back("-" + name);
    }
  }
}

// The choices of a CLI::IsMember check, as its description shows them: {a,b}.
std::vector<std::string> Choices(const CLI::Option& option) {
  const std::string type = option.get_type_name();
  const size_t open = type.find('{');
  const size_t close = type.find('}', open);
  std::vector<std::string> choices;
  // A type without braces gives no choices. TEXT:{auto,json,none} gives auto, json and none.
  if (open == std::string::npos || close == std::string::npos) {
    return choices;
  }
  std::istringstream list(type.substr(open + 1, close - open - 1));
  for (std::string choice; std::getline(list, choice, ',');) {
    choices.push_back(choice);
  }
  return choices;
}

Completion ValuesOf(const CLI::Option& option) {
  Completion completion;
  // Comes first because --zone declares no list of choices, so the steps below could not find its
  // names.
  if (option.check_lname("zone")) {
    completion.words = ZoneNames();
    return completion;
  }
  // --progress gets its three declared words here. The prefix test below also matches when a
  // check's description follows TEXT.
  completion.words = Choices(option);
  // A free text is mostly a file to write or read; a number is nothing to list.
  if (completion.words.empty() && option.get_type_name().rfind("TEXT", 0) == 0) {
    completion.kind = Completion::Kind::kFiles;
  }
  return completion;
}

}  // namespace

std::string ManPage(const CLI::App& app, const CLI::App* command, const std::string& version) {
  return command == nullptr ? ToolPage(app, version) : CommandPage(app, *command, version);
}

// The last word is the one being completed and may be empty; the loop reads the others. For ls
// --zone Eu it ends with command at ls and pending at --zone, so the candidates are the zone names
// and Matching keeps those that start with Eu. The order of the branches after the loop matters: a
// waiting option takes the last word even if that begins with a dash.
Completion Complete(const CLI::App& app, const std::vector<std::string>& words) {
  const CLI::App* command = nullptr;
  const CLI::Option* pending = nullptr;
  std::vector<std::string> positionals;
  bool only_positionals = false;
  // Written as i + 1 so that an empty list does not wrap around.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& word = words[i];
    // Bash splits --zone=Europe/Berlin at the '='.
    if (word == "=" && pending != nullptr) {
      // pending stays set, so in --zone, =, Europe/Berlin the third word still counts as the
      // value.
      continue;
    }
    if (pending != nullptr) {
      // This word is the value, whatever it looks like; it must not be read as an option, command
      // or argument.
      pending = nullptr;
      continue;
    }
    if (!only_positionals && word == "--") {
      only_positionals = true;
      continue;
    }
    // A lone dash is an ordinary word, and after -- so is everything else.
    if (!only_positionals && word.size() > 1 && word[0] == '-') {
      const size_t equals = word.find('=');
      const CLI::Option* option = FindNamed(command, app, word.substr(0, equals));
      // With an equals sign the value is already in the word, so nothing is left waiting. An
      // unknown option counts as a flag, and the word after it is read on its own.
      if (option != nullptr && TakesValue(*option) && equals == std::string::npos) {
        pending = option;
      }
      continue;
    }
    // Until a command is found, ordinary words are tried as its name. One that matches none is
    // dropped and does not count as an argument.
    if (command == nullptr) {
      for (const CLI::App* candidate : Commands(app)) {
        if (candidate->get_name() == word) {
          command = candidate;
        }
      }
      continue;
    }
    positionals.push_back(word);
  }
  std::string current = words.empty() ? "" : words.back();
  // When Bash completes right after the equals sign, the sign is itself the last word. It stands
  // for an empty value, so all choices match.
  if (current == "=") {
    current.clear();
  }
  Completion completion;
  const size_t equals = current.find('=');
  if (pending == nullptr && !only_positionals && current.rfind("--", 0) == 0 &&
      equals != std::string::npos) {
    // zsh keeps --zone=Eu whole: its values, each after the option.
    const CLI::Option* option = FindNamed(command, app, current.substr(0, equals));
    if (option != nullptr && TakesValue(*option)) {
      completion = ValuesOf(*option);
      for (std::string& word : completion.words) {
        // Matching compares with the whole word, so each value needs the option in front. For
        // --zone=Eu the sign is at 6, and the first seven characters turn Europe/Berlin into
        // --zone=Europe/Berlin.
        word = current.substr(0, equals + 1) + word;
      }
    }
  } else if (pending != nullptr) {
    completion = ValuesOf(*pending);
  } else if (!only_positionals && !current.empty() && current[0] == '-') {
    if (command != nullptr) {
      AddNames(completion.words, *command);
    }
    // Names that the command and the tool share, such as --help, come in twice here; Matching
    // keeps the first.
    AddNames(completion.words, app);
    // --version belongs to the tool alone.
    if (command != nullptr && app.get_version_ptr() != nullptr) {
      std::erase(completion.words, "--version");
    }
  } else if (command == nullptr) {
    for (const CLI::App* candidate : Commands(app)) {
      completion.words.push_back(candidate->get_name());
    }
  } else {
    const auto expected = Positionals(*command);
    // The count of arguments given is the index of the next one: with ROOT typed it is 1, the
    // second argument. Once all are given, nothing is offered.
    if (positionals.size() < expected.size()) {
      const std::string name = expected[positionals.size()]->get_name();
      if (name == "ROOT") {
        completion.kind = Completion::Kind::kFolders;
      } else if (name == "FRAGMENT" && !positionals.empty()) {
        // Ids can only be listed from an opened store, so just the flag and the first argument,
        // taken as the root, are handed back.
        completion.fragment_ids = true;
        completion.root = positionals.front();
      } else {
        completion.kind = Completion::Kind::kFiles;
      }
    }
  }
  // Runs for every branch and also removes duplicates. Fragment ids are not in the list yet, so
  // the caller has to filter those itself.
  completion.words = Matching(completion.words, current);
  return completion;
}

// Keeps the order of words and the first of equal ones. An empty prefix lets every word through.
std::vector<std::string> Matching(const std::vector<std::string>& words,
                                  const std::string& prefix) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& word : words) {
    if (word.rfind(prefix, 0) == 0 && seen.insert(word).second) {
      kept.push_back(word);
    }
  }
  return kept;
}

std::vector<std::string> ZoneNames() {
  std::vector<std::string> names;
  const date::tzdb& database = date::get_tzdb();
  for (const date::time_zone& zone : database.zones) {
    names.emplace_back(zone.name());
  }
  // From the system's zoneinfo, the links are among the zones.
#if !USE_OS_TZDB
  for (const date::time_zone_link& link : database.links) {
    names.emplace_back(link.name());
  }
#endif
  // Sorted only after the links are added, so that they stand among the zones by name.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quodex::cli
