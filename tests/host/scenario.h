// A host of the library driven by a scenario: a table of steps, one a line,
// each naming an export to resolve or call. The same scenario runs against
// libquodex.so and, under Wine, quodex.dll; both print the same transcript of
// results and trace lines, which is compared with the scenario's .expected.
#pragma once

#include <string>
#include <vector>

namespace quodex::host {

// The loaded library, as each platform's host reaches it.
class Library {
 public:
  virtual ~Library() = default;
  virtual void* Resolve(const std::string& name) = 0;
  // nullptr where the platform has no ordinals.
  virtual void* ResolveOrdinal(int ordinal) = 0;
  virtual bool HasOrdinals() const = 0;
};

// Where the transcript goes: results as they are, trace lines escaped.
class Transcript {
 public:
  virtual ~Transcript() = default;
  virtual void Result(const std::string& line) = 0;
};

// "trace: " and the line with \r, \n and other control bytes escaped.
std::string TraceTranscriptLine(const std::string& raw);

// The folder of the scenario stores (QUODEX_SCENARIO_STORES) written back as
// "${STORES}/", so that transcripts compare across targets.
std::string ScrubStoreFolder(const std::string& line);

// Runs every step of the scenario file; false when it cannot be read or a
// step is not understood (which is reported in the transcript too).
bool RunScenario(const std::string& path, Library& library, Transcript& transcript);

}  // namespace quodex::host
