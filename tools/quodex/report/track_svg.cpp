/*
 * Draws a day's positions twice: as a map with grid, scale and end marks, and as a plot of speed
 * over time. TrackMap fits one Projection to all segments and places the grid, track and marks
 * through it, while SpeedPlot works out its own time and speed range. Both thin their points with
 * PointList and give each segment its own line, so a stretch without positions is not bridged. The
 * segments are expected to be non-empty, since the first and last points are read directly.
 */
#include "report/track_svg.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "report/markup.h"

namespace quodex::cli::report {

namespace {

constexpr double kMapWidth = 640;
constexpr double kMapHeight = 420;
constexpr double kMargin = 24;
// Holds for latitude; Projection shrinks longitude by the cosine, so the same figure serves the
// scale bar in both directions.
constexpr double kMetresPerDegree = 111320;
// A track that stays on one spot still gets a map about 200 m across.
constexpr double kMinimumExtentDegrees = 0.002;

// The largest of 1, 2 or 5 times a power of ten not above limit.
double NiceStep(double limit) {
  // limit must be above zero for the logarithm. For 0.0007 the power is 0.0001, and the factor 5
  // fits, giving 0.0005.
  const double power = std::pow(10.0, std::floor(std::log10(limit)));
  for (double factor : {5.0, 2.0, 1.0}) {
    if (factor * power <= limit) {
      return factor * power;
    }
  }
  // Reached only if rounding puts the power itself just above limit.
  return power;
}

// Treats the small area as flat: a degree of longitude is drawn shorter than one of latitude, by
// the cosine, so shapes keep their proportions. Y counts down from north because SVG's y axis
// points downwards.
struct Projection {
  double west = 0, east = 0, south = 0, north = 0;
  double x_scale = 1;  // cosine of the mid latitude
  double units_per_degree = 1;
  double x0 = 0, y0 = 0;  // where west and north land

  double X(double longitude) const { return x0 + (longitude - west) * x_scale * units_per_degree; }
  double Y(double latitude) const { return y0 + (north - latitude) * units_per_degree; }
};

Projection Fit(const TrackSegments& track) {
  // The bounds start inside out, so the first point replaces all four.
  Projection p{180, -180, 90, -90};
  for (const auto& segment : track) {
    for (const TrackPoint& point : segment) {
      p.west = std::min(p.west, point.longitude);
      p.east = std::max(p.east, point.longitude);
      p.south = std::min(p.south, point.latitude);
      p.north = std::max(p.north, point.latitude);
    }
  }
  // Clamped so that a track at a pole still has a width.
  p.x_scale = std::max(std::cos((p.south + p.north) / 2 * std::numbers::pi / 180), 0.01);
  // Half of the missing extent is added on either side, so the track stays centred. Longitude
  // needs more degrees for the same ground: at 60 degrees north the cosine is 0.5 and the minimum
  // becomes 0.004 degrees.
  const double grow_lat = std::max(0.0, kMinimumExtentDegrees - (p.north - p.south)) / 2;
  const double grow_lon = std::max(0.0, kMinimumExtentDegrees / p.x_scale - (p.east - p.west)) / 2;
  p.south -= grow_lat, p.north += grow_lat, p.west -= grow_lon, p.east += grow_lon;
  const double width = (p.east - p.west) * p.x_scale;
  const double height = p.north - p.south;
  // The tighter direction decides, so the whole track fits inside the margins. An extent of 0.002
  // both ways allows 296000 by width and 186000 by height, and 186000 is taken.
  p.units_per_degree =
      std::min((kMapWidth - 2 * kMargin) / width, (kMapHeight - 2 * kMargin) / height);
  // Centres the track in the direction that has room to spare.
  p.x0 = (kMapWidth - width * p.units_per_degree) / 2;
  p.y0 = (kMapHeight - height * p.units_per_degree) / 2;
  return p;
}

// Lines lie on round multiples of the step, starting with the first one inside the southern or
// western bound. An extent of 0.002 degrees gives a limit of about 0.00067 and so a step of
// 0.0005.
std::string Graticule(const Projection& p) {
  const double step = NiceStep((p.north - p.south) / 3);
  std::string out;
  const auto line = [&](double x1, double y1, double x2, double y2) {
    out += Element("line", {{"class", "graticule"},
                            {"x1", Fixed(x1)},
                            {"y1", Fixed(y1)},
                            {"x2", Fixed(x2)},
                            {"y2", Fixed(y2)}});
  };
  const auto label = [&](double x, double y, double degrees) {
    out += TextElement("text", {{"class", "graticule-label"}, {"x", Fixed(x)}, {"y", Fixed(y)}},
                       Fixed(degrees, 4) + "°");
  };
  for (double lat = std::ceil(p.south / step) * step; lat <= p.north; lat += step) {
    line(0, p.Y(lat), kMapWidth, p.Y(lat));
    label(4, p.Y(lat) - 3, lat);
  }
  // Longitude gets its own step, since its range in degrees can differ widely from that of
  // latitude.
  const double lon_step = NiceStep((p.east - p.west) / 3);
  for (double lon = std::ceil(p.west / lon_step) * lon_step; lon <= p.east; lon += lon_step) {
    line(p.X(lon), 0, p.X(lon), kMapHeight);
    label(p.X(lon) + 3, kMapHeight - 4, lon);
  }
  return out;
}

// The bar is a round distance no longer than a quarter of the map. At 186000 units per degree a
// unit is about 0.6 m, a quarter of the width about 96 m, so the bar stands for 50 m and is about
// 84 units long.
std::string ScaleBar(const Projection& p) {
  const double metres_per_unit = kMetresPerDegree / p.units_per_degree;
  const double metres = NiceStep(metres_per_unit * kMapWidth / 4);
  const double length = metres / metres_per_unit;
  const double x = kMapWidth - kMargin - length;
  const double y = kMargin;
  // Kilometres get one decimal below 10 km and none from there on.
  const std::string text = metres >= 1000 ? Fixed(metres / 1000, metres >= 10000 ? 0 : 1) + " km"
                                          : Fixed(metres, 0) + " m";
  return Element("line", {{"class", "scale"},
                          {"x1", Fixed(x)},
                          {"y1", Fixed(y)},
                          {"x2", Fixed(x + length)},
                          {"y2", Fixed(y)}}) +
         TextElement("text", {{"class", "scale-label"}, {"x", Fixed(x)}, {"y", Fixed(y - 5)}},
                     text) +
         TextElement("text", {{"class", "north"}, {"x", Fixed(kMargin)}, {"y", Fixed(y + 6)}},
                     "N ↑");
}

std::string PointNote(const char* what, const TrackPoint& point) {
  return std::string(what) + ": " + LocalStamp(point.utc_us / 1000000) + ", " +
         Fixed(point.latitude, 6) + ", " + Fixed(point.longitude, 6) + ", " +
         Fixed(point.speed_kmh, 1) + " km/h";
}

// Points closer than half a unit to the last one kept draw nothing new; a
// day's drive at one position a second would otherwise bloat the page.
class PointList {
 public:
  // Distance is measured from the last point kept, not the last one seen, so slow movement adds up
  // until it is drawn. With x at 0, 0.3 and 0.6 the first is kept, the second only held as
  // pending, and the third kept, which clears the pending one.
  void Add(double x, double y) {
    if (!text_.empty() && std::hypot(x - x_, y - y_) < 0.5) {
      pending_ = Fixed(x) + "," + Fixed(y);
      return;
    }
    text_ += Fixed(x) + "," + Fixed(y) + " ";
    x_ = x, y_ = y;
    pending_.clear();
  }
  // The last point is always drawn.
  std::string Text() const { return text_ + pending_; }

 private:
  // Ends in a space after each kept point, so Text can append the pending one directly.
  std::string text_;
  std::string pending_;
  // The last point kept; without meaning while text_ is empty, which is why Add tests that first.
  double x_ = 0, y_ = 0;
};

std::string Polyline(const char* kind, const PointList& points) {
  return Element("polyline", {{"class", kind}, {"points", points.Text()}});
}

// Takes the very first and very last point of the day, across segments. The square is moved by
// half its side so that its centre lies on the point.
std::string Marks(const Projection& p, const TrackSegments& track) {
  const TrackPoint& first = track.front().front();
  const TrackPoint& last = track.back().back();
  return Element("circle",
                 {{"class", "start"},
                  {"cx", Fixed(p.X(first.longitude))},
                  {"cy", Fixed(p.Y(first.latitude))},
                  {"r", "6"}},
                 TextElement("title", {}, PointNote("start", first))) +
         Element("rect",
                 {{"class", "end"},
                  {"x", Fixed(p.X(last.longitude) - 5)},
                  {"y", Fixed(p.Y(last.latitude) - 5)},
                  {"width", "10"},
                  {"height", "10"}},
                 TextElement("title", {}, PointNote("end", last)));
}

// The kind is part of the id, because the map and the speed plot of the same day stand on one
// page.
std::string Svg(const char* kind, const DayFacts& day, double width, double height,
                const std::string& inner) {
  return Element("svg",
                 {{"class", kind},
                  {"id", std::string(kind) + "-" + day.id},
                  {"viewBox", "0 0 " + Fixed(width, 0) + " " + Fixed(height, 0)},
                  {"role", "img"}},
                 inner);
}

constexpr double kPlotWidth = 640;
constexpr double kPlotHeight = 170;
constexpr double kPlotLeft = 48;
constexpr double kPlotBottom = 22;

// top_speed must be above zero, as it is divided by. Zero lies at y 148 and top_speed at y 8, the
// same scale SpeedPlot uses for its line; the two formulas must change together.
std::string SpeedAxes(double top_speed, int64_t from_us, int64_t to_us) {
  std::string out;
  const double step = NiceStep(top_speed / 2);
  // The small allowance keeps the top line when repeated adding ends slightly above top_speed.
  for (double v = 0; v <= top_speed + 1e-9; v += step) {
    const double y = kPlotHeight - kPlotBottom - v / top_speed * (kPlotHeight - kPlotBottom - 8);
    out += Element("line", {{"class", "graticule"},
                            {"x1", Fixed(kPlotLeft)},
                            {"y1", Fixed(y)},
                            {"x2", Fixed(kPlotWidth)},
                            {"y2", Fixed(y)}});
    out += TextElement("text", {{"class", "axis-label"}, {"x", "2"}, {"y", Fixed(y + 4)}},
                       Fixed(v, 0) + " km/h");
  }
  const std::string y = Fixed(kPlotHeight - 4);
  out += TextElement("text", {{"class", "axis-label"}, {"x", Fixed(kPlotLeft)}, {"y", y}},
                     LocalClock(from_us / 1000000));
  out +=
      TextElement("text", {{"class", "axis-label end-label"}, {"x", Fixed(kPlotWidth)}, {"y", y}},
                  LocalClock(to_us / 1000000));
  return out;
}

}  // namespace

std::string TrackMap(const DayFacts& day) {
  if (day.track.empty()) {
    return "";
  }
  const Projection p = Fit(day.track);
  std::string inner = TextElement("title", {}, "GPS track on " + day.title);
  // SVG paints in document order, so the ground comes first, then the grid and the track, with the
  // marks and scale on top.
  inner += Element(
      "rect",
      {{"class", "ground"}, {"width", Fixed(kMapWidth, 0)}, {"height", Fixed(kMapHeight, 0)}});
  inner += Graticule(p);
  for (const auto& segment : day.track) {
    PointList points;
    for (const TrackPoint& point : segment) {
      points.Add(p.X(point.longitude), p.Y(point.latitude));
    }
    inner += Polyline("track", points);
  }
  inner += Marks(p, day.track) + ScaleBar(p);
  return Svg("map", day, kMapWidth, kMapHeight, inner);
}

std::string SpeedPlot(const DayFacts& day) {
  if (day.track.empty()) {
    return "";
  }
  const int64_t from = day.track.front().front().utc_us;
  // At least a second long, so that a day with a single position does not divide by zero.
  const int64_t to = std::max(day.track.back().back().utc_us, from + 1000000);
  // Starting at 10 km/h gives a parked vehicle a usable scale and keeps top above zero.
  double top = 10;
  for (const auto& segment : day.track) {
    for (const TrackPoint& point : segment) {
      top = std::max(top, point.speed_kmh);
    }
  }
  // Rounded up to a whole step: 47 gives a step of 20 and a top of 60, for which SpeedAxes draws
  // lines at 0, 20, 40 and 60.
  top = std::ceil(top / NiceStep(top / 2)) * NiceStep(top / 2);
  std::string inner = TextElement("title", {}, "Speed on " + day.title);
  inner += SpeedAxes(top, from, to);
  for (const auto& segment : day.track) {
    PointList points;
    for (const TrackPoint& point : segment) {
      const double x = kPlotLeft + (kPlotWidth - kPlotLeft) *
                                       static_cast<double>(point.utc_us - from) /
                                       static_cast<double>(to - from);
      const double y =
          kPlotHeight - kPlotBottom - point.speed_kmh / top * (kPlotHeight - kPlotBottom - 8);
      points.Add(x, y);
    }
    inner += Polyline("speed-line", points);
  }
  return Svg("speed", day, kPlotWidth, kPlotHeight, inner);
}

}  // namespace quodex::cli::report
