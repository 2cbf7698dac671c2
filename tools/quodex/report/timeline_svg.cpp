/*
 * Draws one day's recording as an SVG with time running to the right and a row for each channel.
 * DayTimeline groups the fragments by channel and sorts them, AxisOf picks the time span, and
 * Ticks and ChannelRow place their shapes through that one axis, so bars and tick marks line up
 * across rows.
 */
#include "report/timeline_svg.h"

#include <algorithm>
#include <map>
#include <vector>

#include "report/markup.h"

namespace quodex::cli::report {

namespace {

// Units of the viewBox, not pixels: the page stretches the drawing to its full width. kLeft leaves
// room for the channel labels and kAxis for the clock times above the first row.
constexpr double kWidth = 960;
constexpr double kLeft = 90;
constexpr double kRight = 16;
constexpr double kAxis = 26;
constexpr double kRow = 30;
constexpr double kBar = 18;

// Tick steps a reader counts in: seconds up to hours.
constexpr int64_t kTickSteps[] = {1,   2,   5,    10,   15,   30,    60,    120,   300,
                                  600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};

// X divides by the span, so to must be greater than from; AxisOf guarantees at least 60 seconds.
struct TimeAxis {
  int64_t from = 0;
  int64_t to = 0;
  double X(int64_t second) const {
    return kLeft + (kWidth - kLeft - kRight) * static_cast<double>(second - from) /
                       static_cast<double>(to - from);
  }
};

// Needs at least one fragment, which DayTimeline checks before calling.
TimeAxis AxisOf(const DayFacts& day) {
  TimeAxis axis{day.fragments.front().start_s, day.fragments.front().end_s};
  for (const FragmentFacts& f : day.fragments) {
    axis.from = std::min(axis.from, f.start_s);
    axis.to = std::max(axis.to, f.end_s);
  }
  // A fiftieth of the span is left free on either side, at least a second, and the axis covers a
  // minute or more. One fragment from 100 to 110 gives pad 1 and an axis from 99 to 159.
  const int64_t pad = std::max<int64_t>((axis.to - axis.from) / 50, 1);
  axis.from -= pad;
  axis.to = std::max(axis.to + pad, axis.from + 60);
  return axis;
}

// Takes the smallest step that fits the span at most 8 times in whole-number division: for 3600 s,
// 300 gives 12 and 600 gives 6, so ticks stand 10 minutes apart. They fall on multiples of the
// step, not on the first fragment's start.
std::string Ticks(const TimeAxis& axis, double height) {
  int64_t step = kTickSteps[std::size(kTickSteps) - 1];
  for (int64_t candidate : kTickSteps) {
    if ((axis.to - axis.from) / candidate <= 8) {
      step = candidate;
      break;
    }
  }
  std::string out;
  // The last label stops short of the right edge, where it would be cut off.
  for (int64_t t = (axis.from / step + 1) * step; axis.X(t) < kWidth - 28; t += step) {
    const std::string x = Fixed(axis.X(t));
    out += Element("line",
                   {{"class", "tick"}, {"x1", x}, {"x2", x}, {"y1", "18"}, {"y2", Fixed(height)}});
    out += TextElement("text", {{"class", "tick-label"}, {"x", x}, {"y", "13"}}, LocalClock(t));
  }
  return out;
}

std::string FragmentNote(const FragmentFacts& f) {
  std::string note = f.id + ", channel " + std::to_string(f.channel) + ": " +
                     LocalStamp(f.start_s) + " for " + DurationText(f.duration_ms / 1000.0);
  for (const std::string& problem : f.problems) {
    note += "\ndamaged: " + problem;
  }
  return note;
}

std::string Bar(const char* kind, double x1, double x2, double y, const std::string& note) {
  const double width = std::max(x2 - x1, 1.5);  // a short fragment stays visible
  return Element("rect",
                 {{"class", kind},
                  {"x", Fixed(x1)},
                  {"y", Fixed(y)},
                  {"width", Fixed(width)},
                  {"height", Fixed(kBar)}},
                 TextElement("title", {}, note));
}

std::string ChannelRow(const TimeAxis& axis, int channel,
                       const std::vector<const FragmentFacts*>& fragments, double top) {
  // Centres the bar in its row: 6 units above and 6 below.
  const double y = top + (kRow - kBar) / 2;
  std::string out =
      TextElement("text", {{"class", "channel-label"}, {"x", "4"}, {"y", Fixed(y + kBar - 5)}},
                  "channel " + std::to_string(channel));
  if (fragments.empty()) {
    out += TextElement("text",
                       {{"class", "no-recording"}, {"x", Fixed(kLeft)}, {"y", Fixed(y + kBar - 5)}},
                       "nothing recorded on this day");
  }
  for (size_t i = 0; i < fragments.size(); ++i) {
    const FragmentFacts& f = *fragments[i];
    // Needs the list sorted by start. A step of one second is not a gap: after an end at 100, a
    // start at 101 draws nothing and one at 102 is shaded. Overlaps draw no gap either.
    if (i > 0 && f.start_s > fragments[i - 1]->end_s + 1) {
      out += Bar("gap", axis.X(fragments[i - 1]->end_s), axis.X(f.start_s), y,
                 "nothing recorded for " +
                     DurationText(static_cast<double>(f.start_s - fragments[i - 1]->end_s)));
    }
    out += Bar(f.problems.empty() ? "fragment" : "fragment damaged", axis.X(f.start_s),
               axis.X(f.end_s), y, FragmentNote(f));
  }
  return out;
}

}  // namespace

std::string DayTimeline(const DayFacts& day, const std::vector<int>& card_channels) {
  if (day.fragments.empty()) {
    return "";
  }
  std::map<int, std::vector<const FragmentFacts*>> channels;
  for (int channel : card_channels) {
    // Looking the channel up creates an empty list, which is what gives a silent channel its row.
    channels[channel];
  }
  for (const FragmentFacts& f : day.fragments) {
    // The lists point into day.fragments and are used only within this call.
    channels[f.channel].push_back(&f);
  }
  for (auto& [channel, list] : channels) {
    std::stable_sort(list.begin(), list.end(),
                     [](const auto* a, const auto* b) { return a->start_s < b->start_s; });
  }
  const TimeAxis axis = AxisOf(day);
  const double height = kAxis + kRow * static_cast<double>(channels.size()) + 4;
  std::string inner = TextElement("title", {}, "Recording on " + day.title + " per channel");
  inner += Ticks(axis, height);
  double top = kAxis;
  for (const auto& [channel, list] : channels) {
    inner += ChannelRow(axis, channel, list, top);
    top += kRow;
  }
  return Element("svg",
                 {{"class", "timeline"},
                  {"id", "timeline-" + day.id},
                  {"viewBox", "0 0 " + Fixed(kWidth, 0) + " " + Fixed(height, 0)},
                  {"role", "img"}},
                 inner);
}

}  // namespace quodex::cli::report
