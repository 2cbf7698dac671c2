/*
 * Builds the report page as one string, from the inside out: small helpers return finished markup
 * for a cell, row or table, section helpers join these under headings, and ReportPage wraps the
 * sections in head and body. The facts are only read, so the same CardFacts gives the same page
 * apart from the root folder, which is made absolute against the current directory. Charts come
 * from DayTimeline, TrackMap and SpeedPlot as inline SVG and are styled by the sheet here.
 */
#include "report/report_page.h"

#include <filesystem>
#include <map>

#include "report/markup.h"
#include "report/timeline_svg.h"
#include "report/track_svg.h"

namespace quodex::cli::report {

namespace {

// The class names tie this sheet to the markup below and to the SVG of the timeline, map and speed
// plot; renaming one on either side loses its styling without an error. print-color-adjust keeps
// backgrounds and bar colours in the PDF, which browsers may otherwise drop when printing.
constexpr char kStyle[] = R"(
body { font: 14px/1.4 sans-serif; color: #222; margin: 24px; }
h1 { font-size: 22px; margin: 0 0 12px; }
h2 { font-size: 18px; margin: 28px 0 8px; border-bottom: 1px solid #bbb; }
h3 { font-size: 15px; margin: 16px 0 6px; }
table { border-collapse: collapse; margin: 6px 0; }
th, td { border: 1px solid #ccc; padding: 3px 6px; text-align: left; vertical-align: top; }
th { background: #eee; }
td.number { text-align: right; }
table.fragments td { white-space: nowrap; }
table.fragments td:last-child { white-space: normal; }
code { font: 12px monospace; word-break: break-all; }
.bad { color: #b00; font-weight: bold; }
.good { color: #070; font-weight: bold; }
svg { display: block; width: 100%; height: auto; margin: 6px 0; }
svg.map, svg.speed { max-width: 640px; border: 1px solid #999; }
svg text { font: 11px sans-serif; fill: #333; }
svg .end-label { text-anchor: end; }
svg .tick-label { text-anchor: middle; }
svg .no-recording { fill: #888; font-style: italic; }
.tick, .graticule { stroke: #ccc; stroke-width: 1; }
.fragment { fill: #3a6fc4; }
.fragment.damaged { fill: #c43a3a; }
.gap { fill: #f3d9a4; stroke: #c9a25a; stroke-dasharray: 3 2; }
.ground { fill: #f1efe6; }
.track { fill: none; stroke: #1f4fa0; stroke-width: 3; stroke-linejoin: round; }
.speed-line { fill: none; stroke: #1f4fa0; stroke-width: 2; }
.start { fill: #2a9a3a; stroke: #fff; stroke-width: 2; }
.end { fill: #c43a3a; stroke: #fff; stroke-width: 2; }
.scale { stroke: #000; stroke-width: 3; }
.legend span { display: inline-block; width: 14px; height: 10px; margin: 0 4px 0 12px; }
div.day { break-inside: avoid-page; }
@page { size: A4; margin: 12mm; }
* { print-color-adjust: exact; -webkit-print-color-adjust: exact; }
@media print {
  body { margin: 0; font-size: 11px; }
  code { font-size: 10px; }
  th, td { padding: 2px 4px; }
  /* The paper's width is all there is: the short cells keep their width and
     the state takes what is left, wrapping anywhere if it must. */
  table.fragments td:last-child { overflow-wrap: anywhere; }
  /* Half of a collapsed outer border lies outside the table's box. */
  table { margin-right: 1px; }
  table.fragments tr { break-inside: avoid; }
  h2, h3 { break-after: avoid-page; }
}
)";

// "1 fragment", "8 fragments".
std::string Counted(size_t count, const std::string& noun, const std::string& plural = "") {
  // plural is needed only where adding an s is wrong: 2 with "stretch" and "stretches" gives "2
  // stretches", while 0 with "point" gives "0 points".
  return std::to_string(count) + " " + (count == 1 ? noun : plural.empty() ? noun + "s" : plural);
}

// Pass "th" as cell for a heading row. The cells are plain text; a cell that holds markup needs
// Element instead, as in FileRow.
std::string Row(std::initializer_list<std::string> cells, const char* cell = "td") {
  std::string out;
  for (const std::string& text : cells) {
    out += TextElement(cell, {}, text);
  }
  return Element("tr", {}, out);
}

// The value goes in as markup, unlike the name, so a caller with plain text must run it through
// Escape first, as Identity does.
std::string Pair(const std::string& name, const std::string& value_markup) {
  return Element("tr", {}, TextElement("th", {}, name) + Element("td", {}, value_markup));
}

// Used in both the identity table and the check section, so the two cannot disagree. A verdict
// other than "clean" or "damaged" is shown as unreadable with its reason.
std::string VerdictMarkup(const CardFacts& facts) {
  const std::string text = facts.verdict == "clean"     ? "clean"
                           : facts.verdict == "damaged" ? "damaged but readable"
                                                        : "unreadable: " + facts.unreadable_reason;
  return TextElement("span", {{"class", facts.verdict == "clean" ? "good" : "bad"}}, text);
}

std::string Identity(const CardFacts& facts) {
  // With an error code, absolute returns an empty path on failure instead of throwing, so the
  // report is still made, with an empty folder cell.
  std::error_code error;
  const std::string absolute = std::filesystem::absolute(facts.root, error).string();
  std::string rows = Pair("Root folder", TextElement("code", {}, absolute));
  rows += Pair("Zone assumed for the recorder's clock", Escape(facts.zone));
  rows += Pair("Tool", Escape("quodex " + facts.tool_version));
  rows += Pair("Report made (UTC)", Escape(facts.generated_utc));
  rows += Pair("Check", VerdictMarkup(facts));
  return Element("table", {{"class", "identity"}}, rows);
}

std::string FileRow(const StoreFile& file) {
  const std::string name = std::filesystem::path(file.path).filename().string();
  // Existence is tested first: a missing file has no digest either and would otherwise be called
  // unreadable. An empty digest on an existing file means its contents could not be hashed.
  const std::string digest = !file.exists ? TextElement("span", {{"class", "bad"}}, "missing")
                             : file.sha256.empty()
                                 ? TextElement("span", {{"class", "bad"}}, "unreadable")
                                 : TextElement("code", {{"class", "sha256"}}, file.sha256);
  return Element("tr", {{"class", "store-file"}},
                 TextElement("td", {}, name) + TextElement("td", {}, file.role) +
                     TextElement("td", {{"class", "number"}}, std::to_string(file.size)) +
                     Element("td", {}, digest));
}

std::string Files(const CardFacts& facts) {
  std::string rows = Row({"File", "Role", "Bytes", "SHA-256"}, "th");
  for (const StoreFile& file : facts.files) {
    rows += FileRow(file);
  }
  return TextElement("h2", {}, "Files") + Element("table", {{"class", "files"}}, rows);
}

std::string Findings(const CardFacts& facts) {
  std::string out = TextElement("h2", {}, "Integrity check");
  out += Element("p", {}, "Verdict: " + VerdictMarkup(facts));
  // The verdict is already in out, so it stands above the sentence as well as above the table.
  if (facts.findings.empty()) {
    return out + TextElement("p", {}, "The check found no problem.");
  }
  std::string rows = Row({"Data file", "Fragment", "Problem"}, "th");
  for (const CheckFinding& f : facts.findings) {
    rows +=
        Row({std::filesystem::path(f.file).filename().string(),
             f.fragment ? "table entry " + std::to_string(*f.fragment) : "whole file", f.problem});
  }
  return out + Element("table", {{"class", "findings"}}, rows);
}

// Each channel's own time, as 'quodex days' gives it: channels recording
// side by side are never added up.
std::string DaySummary(const DayFacts& day) {
  // Ordered by channel number, which fixes the order of the summary text. Fragments of 60000 and
  // 30000 ms on channel 1 add up to 90000 ms and are shown as the duration of 90 s.
  std::map<int, uint64_t> recorded_ms;
  size_t damaged = 0;
  for (const FragmentFacts& f : day.fragments) {
    recorded_ms[f.channel] += f.duration_ms;
    // Counts damaged fragments, not problems: a fragment with three problems adds 1.
    damaged += f.problems.empty() ? 0 : 1;
  }
  std::string per_channel;
  for (const auto& [channel, ms] : recorded_ms) {
    per_channel += (per_channel.empty() ? "" : ", ") + std::to_string(channel) + ": " +
                   DurationText(static_cast<double>(ms) / 1000);
  }
  std::string text = Counted(day.fragments.size(), "fragment") + " on " +
                     Counted(recorded_ms.size(), "channel") +
                     ", recorded per channel: " + per_channel;
  if (damaged > 0) {
    text += ", " + std::to_string(damaged) + " damaged";
  }
  return TextElement("p", {{"class", "day-summary"}}, text + ".");
}

// The colours repeat those of .fragment, .fragment.damaged and .gap in kStyle, so a change there
// has to be made here too.
const char kLegend[] =
    "<p class=\"legend\"><span style=\"background:#3a6fc4\"></span>recorded"
    "<span style=\"background:#c43a3a\"></span>damaged (see the check)"
    "<span style=\"background:#f3d9a4\"></span>nothing recorded</p>";

// Needs day.track_channel to be set, as it is dereferenced unchecked; Day calls this only for a
// day with a track.
std::string TrackText(const DayFacts& day) {
  size_t points = 0;
  // Starting at 0 keeps the text valid when the vehicle never moved: the top speed is then given
  // as 0.
  double top = 0;
  for (const auto& segment : day.track) {
    points += segment.size();
    for (const TrackPoint& p : segment) {
      top = std::max(top, p.speed_kmh);
    }
  }
  std::string text = "Position frames of channel " + std::to_string(*day.track_channel) + ": " +
                     Counted(points, "point") + " in " +
                     Counted(day.track.size(), "stretch", "stretches") + ", top speed " +
                     Fixed(top, 1) + " km/h. Green circle: start, red square: end.";
  if (day.track_points_without_fix > 0) {
    text += " " + Counted(day.track_points_without_fix, "frame") + " without a fix left out.";
  }
  return TextElement("p", {}, text);
}

// channels is the whole card's list, not the day's, so the timeline can show a row for a channel
// that recorded nothing that day. The day's id makes the element ids distinct from those of other
// days.
std::string Day(const DayFacts& day, const std::vector<int>& channels) {
  std::string out = TextElement("h2", {}, day.title) + DaySummary(day);
  out += TextElement("h3", {}, "Recording per channel") + DayTimeline(day, channels) + kLegend;
  out += TextElement("h3", {}, "GPS track");
  if (day.track.empty()) {
    out += TextElement("p", {}, "No position with a fix was recorded on this day.");
  } else {
    out += TrackMap(day) + TextElement("h3", {}, "Speed") + SpeedPlot(day) + TrackText(day);
  }
  return Element("div", {{"class", "day"}, {"id", "day-" + day.id}}, out);
}

// "08:00:00+01:00": the day heads the table.
std::string ClockWithOffset(int64_t seconds) {
  // Cuts the first 11 characters of the stamp: ten for the date, as in 2024-05-01, and one
  // separator. A stamp shorter than that would make substr throw.
  return LocalStamp(seconds).substr(11);
}

std::string FragmentRow(const FragmentFacts& f) {
  // No value means there is no gap to state and prints a dash; -5 prints "overlap", 0 prints
  // "none", and 90 prints the duration of 90 s. The sign has to be tested before formatting, so
  // that a negative duration is never shown.
  const std::string gap = !f.gap_before_s       ? "-"
                          : *f.gap_before_s < 0 ? "overlap"
                          : *f.gap_before_s == 0
                              ? "none"
                              : DurationText(static_cast<double>(*f.gap_before_s));
  std::string state = "intact";
  for (const std::string& problem : f.problems) {
    // The first problem replaces "intact" and later ones are appended, so problems a and b read
    // "a; b".
    state = (state == "intact" ? "" : state + "; ") + problem;
  }
  const std::string file =
      f.data_file.empty() ? "?" : std::filesystem::path(f.data_file).filename().string();
  // The extra class "bad" makes the whole row red and bold through kStyle. The identifier is
  // wrapped in code, so its cell takes markup while the others take text.
  return Element(
      "tr", {{"class", f.problems.empty() ? "fragment-row" : "fragment-row bad"}},
      Element("td", {}, TextElement("code", {{"class", "fragment-id"}}, f.id)) +
          TextElement("td", {{"class", "number"}}, std::to_string(f.channel)) +
          TextElement("td", {}, ClockWithOffset(f.start_s)) +
          TextElement("td", {}, ClockWithOffset(f.end_s)) +
          TextElement("td", {{"class", "number"}}, DurationText(f.duration_ms / 1000.0)) +
          TextElement("td", {}, gap) + TextElement("td", {}, file) + TextElement("td", {}, state));
}

// A table per day, the fragments by start, then channel, as 'quodex ls'
// lists them.
std::string Fragments(const CardFacts& facts) {
  // Without days the heading is dropped too; ReportPage has by then written its own sentence about
  // the empty card.
  if (facts.days.empty()) {
    return "";
  }
  // The head is printed again on each page a table runs onto.
  const std::string head = Element(
      "thead", {},
      Row({"Fragment", "Channel", "Start", "End", "Duration", "Gap before", "Data file", "State"},
          "th"));
  std::string out = TextElement("h2", {}, "Fragments");
  for (const DayFacts& day : facts.days) {
    std::string rows;
    for (const FragmentFacts& f : day.fragments) {
      rows += FragmentRow(f);
    }
    // The head is repeated in each day's table, and its eight columns must stay in the order in
    // which FragmentRow writes its cells. The last column has to remain the state, since kStyle
    // lets only the last cell wrap.
    out += TextElement("h3", {}, day.title) +
           Element("table", {{"class", "fragments"}, {"id", "fragments-" + day.id}},
                   head + Element("tbody", {}, rows));
  }
  return out;
}

}  // namespace

// Card-wide sections come first, then the charts day by day, and the fragment tables of the days
// together at the end.
std::string ReportPage(const CardFacts& facts) {
  std::string body = TextElement("h1", {}, "Recorder card report");
  body += Identity(facts) + Files(facts) + Findings(facts);
  for (const DayFacts& day : facts.days) {
    body += Day(day, facts.channels);
  }
  if (facts.days.empty()) {
    body += TextElement("p", {}, "The library found no recorded day on this card.");
  }
  body += Fragments(facts);
  // The character set is declared ahead of the title, because the title holds the root path, which
  // may contain letters outside ASCII.
  const std::string head = "<meta charset=\"utf-8\">" +
                           TextElement("title", {}, "Recorder card report: " + facts.root) +
                           Element("style", {}, kStyle);
  return "<!DOCTYPE html>\n" +
         Element("html", {{"lang", "en"}}, Element("head", {}, head) + Element("body", {}, body)) +
         "\n";
}

}  // namespace quodex::cli::report
