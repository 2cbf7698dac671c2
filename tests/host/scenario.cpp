/*
 * Runs a text scenario against the loaded library and writes what happens to a transcript.
 * RunScenario splits each line into a verb and words, RunStep picks the handler for the verb, and
 * StepCall hands library calls to a table with one row per export. The steps share a Context,
 * which carries the current store from one line to the next; the search callbacks reach it through
 * a global pointer that must be set before any step runs. The scrubbing functions at the end
 * replace values that differ between machines or runs, so that transcripts can be compared as
 * text.
 */
#include "host/scenario.h"
#include "host/steps.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "quodex.h"

namespace quodex::host {

// A missing argument counts as 0, so a scenario may leave off trailing ones. The value is parsed
// in 64 bits and then narrowed, so 0xFFFFFFFF can be written for -1.
int32_t Number(const Arguments& args, size_t i) {
  return i < args.size() ? static_cast<int32_t>(std::stoll(args[i], nullptr, 0)) : 0;
}

// Returns a copy, so a caller that takes c_str() from it must use the pointer within the same
// expression.
std::string Text(const Arguments& args, size_t i) {
  return i < args.size() ? args[i] : "";
}

// The fields are printed as they are, without a range check; a zeroed record gives "0000-00-00
// 00:00:00.000 dow=0".
std::string TimeText(const SystemTimeRecord& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow=%u", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.milliseconds, t.dayOfWeek);
  return text;
}

// A size of 0 counts as all zero.
bool AllZero(const void* bytes, size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    if (p[i] != 0) {
      return false;
    }
  }
  return true;
}

void Report(Context& context, const std::string& name, long long result) {
  context.transcript.Result(name + " -> " + std::to_string(result));
}

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// The callbacks have no context argument of their own to spare.
Context* callback_context = nullptr;

// An unset variable gives an empty string, which ScrubStoreFolder recognises and leaves lines
// alone for.
std::string StoresFolder() {
  const char* folder = std::getenv("QUODEX_SCENARIO_STORES");
  return folder != nullptr ? folder : "";
}

// Replaces ${STORE} with the store named by the last store step and ${tmp}
// with the host's scratch folder; nullopt for any other ${...}.
std::optional<std::string> Expand(Context& context, const std::string& word) {
  // Text put in for a placeholder is not scanned again, because the search goes on behind the
  // closing brace in word, not in out. A "$" without a brace after it is copied as it stands.
  std::string out;
  for (size_t at = 0; at < word.size();) {
    const size_t start = word.find("${", at);
    if (start == std::string::npos) {
      out += word.substr(at);
      break;
    }
    const size_t end = word.find('}', start);
    // An unclosed "${" is refused rather than copied, so a typing error surfaces as a step not
    // understood instead of reaching the library as a path.
    if (end == std::string::npos) {
      return std::nullopt;
    }
    const std::string name = word.substr(start + 2, end - start - 2);
    if (name != "tmp" && name != "STORE") {
      return std::nullopt;
    }
    out += word.substr(at, start - at) + (name == "tmp" ? context.ScratchPath() : context.store);
    at = end + 1;
  }
  return out;
}

// Bytes written as hex digits, two a byte; "-" for no block at all.
std::optional<std::vector<uint8_t>> ParseHex(const std::string& text) {
  // An odd number of digits cannot form whole bytes. Refusal is nullopt, which stays distinct from
  // the empty vector that empty text gives.
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    // The digits are checked first because stoul is more lenient: it would read "+f" as 15 and
    // "1g" as 1.
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  return bytes;
}

// Stricter than Number: the whole word must be used up, so "12x" is refused, and a word that is no
// number or overflows gives nullopt instead of an exception. Base 0 applies here too, so "010" is
// 8.
std::optional<long long> ParseNumber(const std::string& text) {
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used, 0);
    return used == text.size() ? std::optional<long long>(value) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Prints the user value handed back by the library, so the transcript shows whether it came
// through the search intact. The bytes from the path's terminator to the end of its field are
// checked as well, which exposes leftovers a plain string print would hide.
void QUODEX_CALL PrintDay(const DayRecord* record, uintptr_t user) {
  callback_context->transcript.Result(
      "day: user=" + std::to_string(user) + " year=" + std::to_string(record->year) +
      " month=" + std::to_string(record->month) + " day=" + std::to_string(record->day) +
      " path=" + std::string(record->path) +
      (AllZero(record->path + std::strlen(record->path),
               sizeof record->path - std::strlen(record->path))
           ? ""
           : " (path not zero-filled)"));
}

void QUODEX_CALL PrintFile(const FileRecord* record, uintptr_t user) {
  std::string line = "file: user=" + std::to_string(user) +
                     " count=" + std::to_string(record->count) + " path=" + record->paths[0] +
                     " channel=" + std::to_string(record->channels[0]) +
                     " start=" + TimeText(record->startTime) +
                     " durationMs=" + std::to_string(record->durationMs) +
                     " nameFlag=" + std::to_string(record->nameFlag);
  const size_t first_used = std::strlen(record->paths[0]);
  // Only the first path and channel are printed, so the rest of the record is checked for zeros
  // instead. The first range starts at the terminator of paths[0] and runs to the end of the whole
  // paths array, not just of its first entry.
  const bool rest_zero =
      AllZero(record->paths[0] + first_used, sizeof record->paths - first_used) &&
      AllZero(record->channels + 1, sizeof record->channels - sizeof record->channels[0]) &&
      AllZero(&record->ioNames, sizeof record->ioNames);
  line += rest_zero ? " rest=zero" : " rest=NOT-ZERO";
  callback_context->transcript.Result(line);
}

// resolve NAME ORDINAL: the export is there by name and, where the platform
// has ordinals, the ordinal names the same function.
bool StepResolve(Context& context, const Arguments& args) {
  if (args.size() != 2) {
    return false;
  }
  const std::string& name = args[0];
  void* by_name = context.library.Resolve(name);
  std::string verdict = by_name != nullptr ? "ok" : "missing";
  // An ordinal that leads to another function than the name is reported as a mismatch. On a host
  // without ordinals the number must still be written but is not read.
  if (by_name != nullptr && context.library.HasOrdinals() &&
      context.library.ResolveOrdinal(std::stoi(args[1])) != by_name) {
    verdict = "ordinal-mismatch";
  }
  // A missing export is a result in the transcript, not a step that failed to be understood, so
  // the scenario goes on.
  context.transcript.Result("resolve " + name + " " + verdict);
  return true;
}

// call NAME [ARGS...]: one row per export signature.
const CallStepTable& CallSteps() {
  static const CallStepTable steps = {
      {"QUODEX_Initialize",
       [](Context& context, const Arguments&) {
         auto* call = Export<decltype(QUODEX_Initialize)>(context, "QUODEX_Initialize");
         Report(context, "QUODEX_Initialize", call());
         return true;
       }},
      {"QUODEX_UnInitialize",
       [](Context& context, const Arguments&) {
         auto* call = Export<decltype(QUODEX_UnInitialize)>(context, "QUODEX_UnInitialize");
         Report(context, "QUODEX_UnInitialize", call());
         return true;
       }},
      {"QUODEX_CheckFolder",
       [](Context& context, const Arguments& args) {
         auto* call = Export<decltype(QUODEX_CheckFolder)>(context, "QUODEX_CheckFolder");
         Report(context, "QUODEX_CheckFolder",
                call(Text(args, 0).c_str(), Number(args, 1), Number(args, 2), Number(args, 3),
                     Number(args, 4), Number(args, 5)));
         return true;
       }},
      {"QUODEX_CheckFileName",
       [](Context& context, const Arguments& args) {
         auto* call = Export<decltype(QUODEX_CheckFileName)>(context, "QUODEX_CheckFileName");
         Report(context, "QUODEX_CheckFileName", call(Text(args, 0).c_str()));
         return true;
       }},
      {"QUODEX_SearchDay",
       [](Context& context, const Arguments& args) {
         auto* call = Export<decltype(QUODEX_SearchDay)>(context, "QUODEX_SearchDay");
         Report(context, "QUODEX_SearchDay",
                call(Text(args, 0).c_str(), static_cast<uintptr_t>(Number(args, 1)), &PrintDay));
         return true;
       }},
      {"QUODEX_SearchFile",
       [](Context& context, const Arguments& args) {
         auto* call = Export<decltype(QUODEX_SearchFile)>(context, "QUODEX_SearchFile");
         Report(context, "QUODEX_SearchFile",
                call(Text(args, 0).c_str(), static_cast<uintptr_t>(Number(args, 1)), &PrintFile));
         return true;
       }},
      {"QUODEX_SearchEvent",
       [](Context& context, const Arguments& args) {
         auto* call = Export<decltype(QUODEX_SearchEvent)>(context, "QUODEX_SearchEvent");
         Report(context, "QUODEX_SearchEvent",
                call(Text(args, 0).c_str(), Number(args, 1), Number(args, 2)));
         return true;
       }},
      {"QUODEX_CheckWaterMark",
       // HEX|- [COUNT]: the block's bytes (or none) and the count passed,
       // which is the number of bytes unless given.
       [](Context& context, const Arguments& args) {
         if (args.empty() || args.size() > 2) {
           return false;
         }
         const bool no_block = args[0] == "-";
         // For "-" an empty vector stands in, so the check below, which refuses only unreadable
         // hex or a bad count, lets it pass. "0a0b" passes two bytes with a count of 2, and "0a0b
         // 1" passes the same bytes with a count of 1.
         const auto bytes = no_block ? std::vector<uint8_t>() : ParseHex(args[0]);
         const auto count = args.size() == 2 ? ParseNumber(args[1])
                                             : std::optional<long long>(bytes ? bytes->size() : 0);
         if (!bytes || !count) {
           return false;
         }
         auto* call = Export<decltype(QUODEX_CheckWaterMark)>(context, "QUODEX_CheckWaterMark");
         // Null is passed only for "-"; a count given beside it still reaches the library
         // unchanged.
         const void* block = no_block ? nullptr : bytes->data();
         Report(context, "QUODEX_CheckWaterMark", call(block, static_cast<int32_t>(*count)));
         return true;
       }},
      {"QUODEX_CheckString",
       [](Context& context, const Arguments& args) {
         const auto value = args.size() == 1 ? ParseNumber(args[0]) : std::nullopt;
         if (!value) {
           return false;
         }
         auto* call = Export<decltype(QUODEX_CheckString)>(context, "QUODEX_CheckString");
         Report(context, "QUODEX_CheckString", call(static_cast<int32_t>(*value)));
         return true;
       }},
      {"QUODEX_FECopyFile",
       // SOURCE DESTINATION FLAG
       [](Context& context, const Arguments& args) {
         if (args.size() != 3) {
           return false;
         }
         const auto flag = ParseNumber(args[2]);
         if (!flag) {
           return false;
         }
         auto* call = Export<decltype(QUODEX_FECopyFile)>(context, "QUODEX_FECopyFile");
         Report(context, "QUODEX_FECopyFile",
                call(args[0].c_str(), args[1].c_str(), static_cast<uint32_t>(*flag)));
         return true;
       }},
  };
  return steps;
}

// store NAME: ${STORE} stands for that folder of the scenario stores from here on.
bool StepStore(Context& context, const Arguments& args) {
  if (args.size() != 1) {
    return false;
  }
  // The name is used as written, without expanding placeholders, and nothing here checks that the
  // folder exists.
  context.store = StoresFolder() + kSeparator + args[0];
  return true;
}

bool StepCall(Context& context, const Arguments& args) {
  if (args.empty()) {
    return false;
  }
  const CallStepTable& table = FileCallSteps().count(args[0]) != 0 ? FileCallSteps() : CallSteps();
  const auto step = table.find(args[0]);
  // A name in neither table and an export the library lacks are treated alike: the transcript says
  // so and the scenario continues. The check comes before the row runs, as the row calls the
  // export it looks up.
  if (step == table.end() || context.library.Resolve(args[0]) == nullptr) {
    context.transcript.Result("call " + args[0] + " unavailable");
    return true;
  }
  Arguments expanded;
  // The words after the export name are all expanded before anything is called, so an unknown
  // placeholder refuses the step with no effect on the library.
  for (auto arg = args.begin() + 1; arg != args.end(); ++arg) {
    const auto word = Expand(context, *arg);
    if (!word) {
      return false;
    }
    expanded.push_back(*word);
  }
  return step->second(context, expanded);
}
// write PATH TEXT: a file for the library to work on.
bool StepWrite(Context& context, const Arguments& args) {
  const auto path = args.size() == 2 ? Expand(context, args[0]) : std::nullopt;
  if (!path) {
    return false;
  }
  // Binary mode keeps the bytes the same on each platform, and an existing file is replaced. The
  // text is a single word, since steps are split at white space, and no line end is added.
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out << args[1];
  context.transcript.Result("write " + args[0] + (out ? " ok" : " failed"));
  return true;
}

// show PATH: the file's contents, by the path as the scenario writes it so
// that the transcript is the same wherever the scratch folder lies.
bool StepShow(Context& context, const Arguments& args) {
  const auto path = args.size() == 1 ? Expand(context, args[0]) : std::nullopt;
  if (!path) {
    return false;
  }
  std::ifstream in(*path, std::ios::binary);
  // Reading through stream buffer iterators leaves the stream's state flags alone, so the test of
  // in on the next line still tells whether the file opened. An empty file therefore shows as ": "
  // with nothing after it, not as missing.
  const std::string contents = in ? std::string(std::istreambuf_iterator<char>(in), {}) : "";
  context.transcript.Result("show " + args[0] + (in ? ": " + contents : " missing"));
  return true;
}

// An unknown verb and a handler that refuses its arguments both give false, and RunScenario
// reports them in the same way.
bool RunStep(Context& context, const std::string& verb, const Arguments& args) {
  static const std::map<std::string, bool (*)(Context&, const Arguments&)> verbs = {
      {"resolve", &StepResolve}, {"call", &StepCall}, {"store", &StepStore},
      {"write", &StepWrite},     {"show", &StepShow},
  };
  const auto step = verbs.find(verb);
  return step != verbs.end() && step->second(context, args);
}

}  // namespace

std::string ScrubStoreFolder(const std::string& line) {
  const std::string folder = StoresFolder() + kSeparator;
  // With no stores folder set, only the separator is left, and replacing that would rewrite every
  // path in the line.
  if (folder.size() == 1) {
    return line;
  }
  std::string scrubbed = line;
  const std::string placeholder = "${STORES}/";
  // The search resumes behind the placeholder just written, so inserted text is never matched
  // again and the loop ends. With the folder "/data/stores", "/data/stores/a/x" becomes
  // "${STORES}/a/x".
  for (size_t at = scrubbed.find(folder); at != std::string::npos;
       at = scrubbed.find(folder, at + placeholder.size())) {
    scrubbed.replace(at, folder.size(), placeholder);
  }
  return scrubbed;
}

std::string TraceTranscriptLine(const std::string& raw) {
  std::string line = "trace: ";
  // Scrubbing has to come before escaping: a Windows folder contains backslashes, and once they
  // are doubled the folder would no longer match.
  for (const char c : ScrubRunValues(ScrubStoreFolder(raw))) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\\') {
      // Doubling a real backslash keeps it apart from the escapes added here, so a literal "\n" in
      // the text cannot be mistaken for a line feed.
      line += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
  return line;
}

bool RunScenario(const std::string& path, Library& library, Transcript& transcript) {
  std::ifstream in(path);
  if (!in) {
    transcript.Result("cannot read scenario " + path);
    return false;
  }
  Context context{library, transcript, StoresFolder(), nullptr};
  // This points at a local, so PrintDay and PrintFile may be called only while this function is
  // running.
  callback_context = &context;
  std::string text;
  int number = 0;
  bool all_understood = true;
  while (std::getline(in, text)) {
    ++number;
    // A scenario saved with CRLF line ends keeps its '\r' where getline does not strip it; it is
    // dropped so that it does not show up in the message below.
    if (!text.empty() && text.back() == '\r') {
      text.pop_back();
    }
    std::istringstream words(text);
    std::string verb;
    // Blank lines and comments are skipped after number has been raised, so reported numbers match
    // those in the scenario file.
    if (!(words >> verb) || verb[0] == '#') {
      continue;
    }
    Arguments args;
    for (std::string word; words >> word;) {
      args.push_back(word);
    }
    // The run carries on after a refused step, so one pass reports them all. Only refused steps
    // make the return value false; error results from the library are left for the transcript to
    // show.
    if (!RunStep(context, verb, args)) {
      transcript.Result("line " + std::to_string(number) + ": step not understood: " + text);
      all_understood = false;
    }
  }
  return all_understood;
}

}  // namespace quodex::host
