// check: walks every fragment of every data file the index names.
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "check/store_check.h"
#include "commands.h"

namespace quodex::cli {

namespace {

nlohmann::json ReportJson(const std::string& root, const CheckReport& report) {
  nlohmann::json files = nlohmann::json::array();
  for (const FileSummary& f : report.files) {
    files.push_back({{"file", f.file},
                     {"channel", f.channel},
                     {"bytes", f.size},
                     {"fragments", f.fragments},
                     {"frames", f.frames},
                     {"key_frames", f.key_frames},
                     {"problems", f.problems}});
  }
  nlohmann::json findings = nlohmann::json::array();
  for (const Finding& f : report.findings) {
    findings.push_back(
        {{"file", f.file},
         {"fragment", f.fragment < 0 ? nlohmann::json(nullptr) : nlohmann::json(f.fragment)},
         {"problem", f.problem}});
  }
  const char* verdict[] = {"clean", "damaged", "unreadable"};
  nlohmann::json j = {{"root", root},
                      {"verdict", verdict[report.ExitCode()]},
                      {"files", files},
                      {"problems", findings}};
  if (report.unreadable) {
    j["reason"] = report.unreadable_reason;
  }
  return j;
}

void PrintReport(const CheckReport& report) {
  std::printf("%-40s %7s %10s %9s %7s %5s %8s\n", "data file", "channel", "bytes", "fragments",
              "frames", "keys", "problems");
  for (const FileSummary& f : report.files) {
    std::printf("%-40s %7d %10llu %9zu %7llu %5llu %8zu\n", f.file.c_str(), f.channel,
                static_cast<unsigned long long>(f.size), f.fragments,
                static_cast<unsigned long long>(f.frames),
                static_cast<unsigned long long>(f.key_frames), f.problems);
  }
  for (const Finding& f : report.findings) {
    const std::string where = f.fragment < 0 ? "" : " fragment " + std::to_string(f.fragment) + ":";
    std::printf("%s:%s %s\n", f.file.c_str(), where.c_str(), f.problem.c_str());
  }
  if (report.unreadable) {
    std::printf("unreadable: %s\n", report.unreadable_reason.c_str());
  } else {
    std::printf("%s\n", report.findings.empty() ? "clean" : "damaged but readable");
  }
}

int RunCheck(const std::string& root, bool json, ProgressMode mode) {
  const StoreLayout layout = ReadStoreLayout(root);
  double total = 0;
  for (const DataFileLayout& file : layout.files) {
    total += static_cast<double>(file.size);
  }
  Progress progress(mode, "checking", total, "B");
  CheckReport report = CheckStore(layout, progress);
  QUODEX_Initialize();
  if (!report.unreadable && QUODEX_CheckFolder(root.c_str(), 0, 0, 0, 0, 0) != QUODEX_OK) {
    report.unreadable = true;
    report.unreadable_reason = "the library cannot load the store";
  }
  if (json) {
    PrintJson(ReportJson(root, report).dump(2));
  } else {
    PrintReport(report);
  }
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
  command->callback([=, &globals] {
    *run = [=, &globals] { return RunCheck(*root, *json, ParseProgressMode(globals.progress)); };
  });
}

}  // namespace quodex::cli
