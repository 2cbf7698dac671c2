#include "host/scenario.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "quodex.h"

namespace quodex::host {

namespace {

using Arguments = std::vector<std::string>;

struct Context {
  Library& library;
  Transcript& transcript;
};

template <typename Function>
Function* Export(Context& context, const std::string& name) {
  return reinterpret_cast<Function*>(context.library.Resolve(name));
}

void Report(Context& context, const std::string& name, long long result) {
  context.transcript.Result(name + " -> " + std::to_string(result));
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
  if (by_name != nullptr && context.library.HasOrdinals() &&
      context.library.ResolveOrdinal(std::stoi(args[1])) != by_name) {
    verdict = "ordinal-mismatch";
  }
  context.transcript.Result("resolve " + name + " " + verdict);
  return true;
}

// call NAME [ARGS...]: one row per export signature.
using CallStep = std::function<bool(Context&, const Arguments&)>;

const std::map<std::string, CallStep>& CallSteps() {
  static const std::map<std::string, CallStep> steps = {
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
  };
  return steps;
}

bool StepCall(Context& context, const Arguments& args) {
  if (args.empty()) {
    return false;
  }
  const auto step = CallSteps().find(args[0]);
  if (step == CallSteps().end() || context.library.Resolve(args[0]) == nullptr) {
    context.transcript.Result("call " + args[0] + " unavailable");
    return true;
  }
  return step->second(context, Arguments(args.begin() + 1, args.end()));
}

bool RunStep(Context& context, const std::string& verb, const Arguments& args) {
  if (verb == "resolve") {
    return StepResolve(context, args);
  }
  if (verb == "call") {
    return StepCall(context, args);
  }
  return false;
}

}  // namespace

std::string TraceTranscriptLine(const std::string& raw) {
  std::string line = "trace: ";
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\\') {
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
  Context context{library, transcript};
  std::string text;
  int number = 0;
  bool all_understood = true;
  while (std::getline(in, text)) {
    ++number;
    if (!text.empty() && text.back() == '\r') {
      text.pop_back();
    }
    std::istringstream words(text);
    std::string verb;
    if (!(words >> verb) || verb[0] == '#') {
      continue;
    }
    Arguments args;
    for (std::string word; words >> word;) {
      args.push_back(word);
    }
    if (!RunStep(context, verb, args)) {
      transcript.Result("line " + std::to_string(number) + ": step not understood: " + text);
      all_understood = false;
    }
  }
  return all_understood;
}

}  // namespace quodex::host
