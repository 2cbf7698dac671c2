// The report as PDF, printed by a headless Chromium (or Chrome) found on
// PATH; run directly, never through a shell.
#pragma once

#include <optional>
#include <string>

namespace quodex::cli::report {

// The browser's full path, or none when no Chromium or Chrome is installed.
std::optional<std::string> FindChromium();

// What to do when FindChromium finds none.
std::string NoChromiumAdvice(const std::string& html_output);

// Prints the page at html_path into pdf_path; throws std::runtime_error with
// the browser's last words when it fails or takes longer than two minutes,
// naming shown_pdf (the final name) when the disk is full. Interrupted once a
// signal came, the browser killed and waited for.
void PrintToPdf(const std::string& browser, const std::string& html_path,
                const std::string& pdf_path, const std::string& shown_pdf);

}  // namespace quodex::cli::report
