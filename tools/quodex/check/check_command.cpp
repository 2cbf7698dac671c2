// check: walks every fragment of every data file the index names.
#include <algorithm>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "json_text.h"
#include "store/store_check.h"

namespace quodex::cli {

namespace {

nlohmann::json ReportJson(const std::string& root, const CheckReport& report) {
  nlohmann::json files = nlohmann::json::array();
  for (const FileSummary& f : report.files) {
    nlohmann::json file = {{"channel", f.channel},       {"bytes", f.size},
                           {"fragments", f.fragments},   {"frames", f.frames},
                           {"key_frames", f.key_frames}, {"problems", f.problems}};
    // nlohmann's dump throws by default on text that is not valid UTF-8, and a path may hold such
    // bytes, so paths and problem texts are not put in directly.
    PutPath(file, "file", f.file);
    files.push_back(std::move(file));
  }
  nlohmann::json findings = nlohmann::json::array();
  for (const Finding& f : report.findings) {
    // A negative fragment number marks a finding about the whole data file and becomes null. Both
    // branches are wrapped in json because the conditional needs one common type.
    nlohmann::json finding = {
        {"fragment", f.fragment < 0 ? nlohmann::json(nullptr) : nlohmann::json(f.fragment)},
        {"problem", ValidUtf8(f.problem)}};
    PutPath(finding, "file", f.file);
    findings.push_back(std::move(finding));
  }
  // Indexed by the exit code, so the order must stay 0 clean, 1 damaged, 2 unreadable, and a new
  // exit code needs a new entry.
  const char* verdict[] = {"clean", "damaged", "unreadable"};
  nlohmann::json j = {
      {"verdict", verdict[report.ExitCode()]}, {"files", files}, {"problems", findings}};
  PutPath(j, "root", root);
  if (report.unreadable) {
    j["reason"] = ValidUtf8(report.unreadable_reason);
  }
  return j;
}

// Unreadable wins over findings, since a store in which no data file can be read has both.
std::string Verdict(const CheckReport& report) {
  if (report.unreadable) {
    return "unreadable: " + report.unreadable_reason;
  }
  return report.findings.empty() ? "clean" : "damaged but readable";
}

// The first column is as wide as the longest path, so that long store paths
// keep the columns straight.
void PrintTable(const CheckReport& report) {
  // Starts at the length of the heading "data file", so that short paths do not make the column
  // narrower than its title.
  int width = 9;
  for (const FileSummary& f : report.files) {
    width = std::max(width, static_cast<int>(f.file.size()));
  }
  std::printf("%-*s %7s %10s %9s %7s %5s %8s\n", width, "data file", "channel", "bytes",
              "fragments", "frames", "keys", "problems");
  for (const FileSummary& f : report.files) {
    // The star takes its width from an int argument, hence the cast above. The 64-bit counts are
    // cast because %llu needs unsigned long long, which uint64_t is not on every platform.
    std::printf("%-*s %7d %10llu %9zu %7llu %5llu %8zu\n", width, f.file.c_str(), f.channel,
                static_cast<unsigned long long>(f.size), f.fragments,
                static_cast<unsigned long long>(f.frames),
                static_cast<unsigned long long>(f.key_frames), f.problems);
  }
}

void PrintReport(const CheckReport& report) {
  // When the store cannot be used, that comes first: the table may be empty.
  if (report.unreadable) {
    std::printf("%s\n", Verdict(report).c_str());
    // An unreadable index leaves both lists empty, and the reason says it all. When no data file
    // can be read, the table and the findings still follow.
    if (report.files.empty() && report.findings.empty()) {
      return;
    }
  }
  PrintTable(report);
  for (const Finding& f : report.findings) {
    // Fragment 3 prints as "path: fragment 3: problem" and a finding about the whole file as
    // "path: problem". Numbers count from 0, as in the file's fragment table.
    const std::string where = f.fragment < 0 ? "" : " fragment " + std::to_string(f.fragment) + ":";
    std::printf("%s:%s %s\n", f.file.c_str(), where.c_str(), f.problem.c_str());
  }
  // Puts the verdict after a possibly long list of findings; an unreadable store has already had
  // its verdict printed above.
  if (!report.unreadable) {
    std::printf("%s\n", Verdict(report).c_str());
  }
}

int RunCheck(const std::string& root, bool json, ProgressMode mode) {
  const CheckReport report = CheckCard(ReadStoreLayout(root), root, mode);
  if (json) {
    PrintJson(DumpJson(ReportJson(root, report)));
  } else {
    PrintReport(report);
  }
  // The same code is returned for JSON and table output, so scripts can rely on it in either form.
  return report.ExitCode();
}

}  // namespace

void AddCheckCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run) {
  auto* command = app.add_subcommand(
      "check",
      "Walk every fragment of every data file the index names and report damage: missing or "
      "short data files, cut-short tables and key-frame indexes, frames past their fragment, "
      "impossible header sizes, key frames not at a video frame, time stamps out of range. "
      "Exit code 0 clean, 1 damaged but readable, 2 unreadable");
  auto root = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  command->add_option("ROOT", *root, "The store's root folder")->required();
  command->add_flag("--json", *json, "Print JSON instead of a table");
  // globals is held by reference, so the caller's object must outlive the run. Its progress text
  // is read only when the command runs, after parsing has filled it in.
  command->callback([=, &globals] {
    *run = [=, &globals] { return RunCheck(*root, *json, ParseProgressMode(globals.progress)); };
  });
}

}  // namespace quodex::cli
