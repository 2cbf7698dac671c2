// report: the card as one self-contained HTML page for a case file, and
// optionally the same page as PDF.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "commands.h"
#include "output/output_file.h"
#include "output/output_guard.h"
#include "output/signals.h"
#include "progress.h"
#include "report/card_facts.h"
#include "report/pdf_printer.h"
#include "report/report_page.h"

namespace quodex::cli {

namespace {

struct ReportArgs {
  std::string root;
  std::string html;
  std::string pdf;
  bool force = false;
};

bool SameFile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  return fs::weakly_canonical(fs::absolute(a)) == fs::weakly_canonical(fs::absolute(b));
}

// Everything that can be refused is refused before the card is read.
std::optional<std::string> CheckedBrowser(const ReportArgs& args) {
  const StoreGuard guard(args.root);
  guard.Check(args.html, args.force);
  if (args.pdf.empty()) {
    return std::nullopt;
  }
  guard.Check(args.pdf, args.force);
  if (SameFile(args.html, args.pdf)) {
    throw std::runtime_error(args.pdf + ": named for both the HTML and the PDF");
  }
  const auto browser = report::FindChromium();
  if (!browser) {
    throw std::runtime_error(report::NoChromiumAdvice(args.html));
  }
  return browser;
}

// Both outputs are completed under temporary names before either is published, so a failed print
// throws while the HTML is still unpublished.
int RunReport(const ReportArgs& args, ProgressMode mode) {
  const auto browser = CheckedBrowser(args);
  const report::CardFacts facts = report::GatherCardFacts(args.root, mode);
  // Installed before the first output is opened, so the handlers are in place while temporaries
  // exist and the browser runs.
  InstallInterruptHandlers();
  OutputFile html(NameOutput(args.html), args.force, false);
  html.Write(report::ReportPage(facts));
  // Closed before the browser reads it.
  html.Finish(ProgressMode::kNone);
  std::optional<OutputFile> pdf;
  if (browser) {
    pdf.emplace(NameOutput(args.pdf), args.force, false);
    // The browser reads the HTML under its temporary name, as the final one does not exist yet;
    // args.pdf serves only for messages.
    report::PrintToPdf(*browser, html.temp_path(), pdf->temp_path(), args.pdf);
    // The browser filled this file, not OutputFile::Write, and the object has to be told before
    // Finish.
    pdf->WrittenElsewhere();
    pdf->Finish(ProgressMode::kNone);
  }
  html.Publish();
  if (pdf) {
    try {
      pdf->Publish();
    } catch (...) {
      // The HTML is already in place here; it is taken back so that a failed run does not leave
      // one output without the other, and the first error is passed on.
      html.Withdraw();
      throw;
    }
  }
  size_t fragments = 0;
  for (const auto& day : facts.days) {
    fragments += day.fragments.size();
  }
  std::printf("%s: %zu days, %zu fragments, check %s\n", args.html.c_str(), facts.days.size(),
              fragments, facts.verdict.c_str());
  if (pdf) {
    std::printf("%s: the same page as PDF\n", args.pdf.c_str());
  }
  return 0;
}

}  // namespace

// Only declares the options and, once they are parsed, stores the work in *run; the report is made
// when the caller invokes that. globals is held by reference and must outlive the stored function.
void AddReportCommand(CLI::App& app, const GlobalOptions& globals, CommandRunner* run) {
  auto* command = app.add_subcommand(
      "report",
      "Write a report of the card for a case file: one self-contained HTML page (no scripts, "
      "nothing fetched) with the card's files and their SHA-256, the zone assumed, each day's "
      "recording per channel with gaps and damage, each day's GPS track and speed, the check's "
      "findings and a table of fragments. --pdf prints the same page through headless Chromium. "
      "Exit code 0 when everything asked for is written, whatever the check finds");
  // Shared, because the parser fills it after this function has returned and the stored runner
  // reads it later still; both lambdas hold a copy of the pointer.
  auto args = std::make_shared<ReportArgs>();
  command->add_option("ROOT", args->root, "The store's root folder")->required();
  command->add_option("-o,--output", args->html, "The HTML file to write, outside the store")
      ->required();
  command->add_option("--pdf", args->pdf,
                      "Also write the page as PDF (needs Chromium or Google Chrome on PATH)");
  command->add_flag("--force", args->force, "Overwrite existing outputs");
  command->callback([=, &globals] {
    *run = [=, &globals] { return RunReport(*args, ParseProgressMode(globals.progress)); };
  });
}

}  // namespace quodex::cli
