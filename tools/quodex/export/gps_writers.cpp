/*
 * Turns GPS points into a track as they arrive. GpsTrackWriter drops what a map cannot place,
 * decides where a stretch begins and hands the point to a TrackOutput, which puts the format's
 * text on the stream. An output writes its opening when constructed, then takes points, then End,
 * so Finish has to come last or a map format's document stays unclosed. The WriteGpsTrack
 * functions run that sequence over a collected list.
 */
#include "export/gps_writers.h"

#include <cctype>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "export/gps_xml.h"
#include "export/raw_writers.h"
#include "json_text.h"
#include "times.h"

namespace quodex::cli {

namespace {

// Extension gives lower case, so the entries must be lower case too. Their order is the order in
// messages.
const std::pair<const char*, GpsFormat> kGpsExtensions[] = {{".gpx", GpsFormat::kGpx},
                                                            {".kml", GpsFormat::kKml},
                                                            {".geojson", GpsFormat::kGeoJson},
                                                            {".json", GpsFormat::kGeoJson},
                                                            {".csv", GpsFormat::kCsv}};

bool Mappable(const GpsPoint& p) {
  return std::isfinite(p.latitude) && std::isfinite(p.longitude) && std::abs(p.latitude) <= 90 &&
         std::abs(p.longitude) <= 180;
}

std::string JsonNumber(double value) {
  // The shortest text that reads back as the same double; a value that is not finite becomes null.
  return nlohmann::json(value).dump();
}

// One feature a stretch: a LineString, or a Point for a lone fix (RFC 7946
// wants two positions or more in a LineString), with the times and speeds
// as lists; then a Point a fix with its time and speed in m/s, as GDAL
// reads the GPX's track points, since readers take a list for no number.
// The coordinates go out as they come; what follows them waits for the
// stretch's end as text.
class GeoJson : public TrackOutput {
 public:
  GeoJson(std::ostream& out, const std::string& name)
      : out_(out),
        name_(DumpJson(nlohmann::json(name))),
        zone_(DumpJson(nlohmann::json(ZoneName()))) {
    out_ << "{\"type\": \"FeatureCollection\", \"features\": [";
  }

  // A stretch's first point is held in first_, because only a second one shows that the geometry
  // is a LineString. For A, B, C: A is held, B opens the LineString with A and B, C is appended.
  // The track's first point must start a stretch, or coordinates would land outside a feature.
  void Point(const GpsPoint& point, bool starts_stretch) override {
    if (starts_stretch) {
      EndFeature();
      first_ = point;
    } else if (first_) {
      StartFeature("LineString");
      out_ << "[\n  " << Position(*first_) << ",\n  " << Position(point);
      first_.reset();
    } else {
      out_ << ",\n  " << Position(point);
    }
    times_ += (times_.empty() ? "\"" : ", \"") + UtcTextMs(static_cast<int64_t>(point.pts)) + "\"";
    speeds_ += (speeds_.empty() ? "" : ", ") + JsonNumber(point.speed_kmh);
    fixes_ += ",\n{\"type\": \"Feature\", \"geometry\": {\"type\": \"Point\", \"coordinates\": " +
              Position(point) + "}, \"properties\": {" + FixProperties(point) + "}}";
  }

  void End() override {
    EndFeature();
    out_ << "\n]}\n";
  }

 private:
  // The members, without braces.
  static std::string FixProperties(const GpsPoint& point) {
    // From km/h to m/s: 90 gives 25.000.
    return "\"time\": \"" + UtcTextMs(static_cast<int64_t>(point.pts)) +
           "\", \"speed\": " + Fixed(3, point.speed_kmh / 3.6);
  }

  static std::string Position(const GpsPoint& point) {
    return "[" + JsonNumber(point.longitude) + ", " + JsonNumber(point.latitude) + "]";
  }

  void StartFeature(const char* geometry) {
    // Counts stretches only: the features in fixes_ bring their own commas and follow a stretch's
    // feature.
    out_ << (features_++ == 0 ? "\n" : ",\n")
         << "{\"type\": \"Feature\", \"geometry\": {\"type\": \"" << geometry
         << "\", \"coordinates\": ";
  }

  // A lone fix's feature is its stretch's and its own at once.
  void EndFeature() {
    const std::optional<GpsPoint> lone = std::exchange(first_, std::nullopt);
    if (lone) {
      StartFeature("Point");
      out_ << Position(*lone) << "}";
    } else if (times_.empty()) {
      // No times means no stretch is open: the track's first point is arriving, or the track ends
      // without points and the feature list stays empty.
      return;
    } else {
      out_ << "\n ]}";
    }
    out_ << ", \"properties\": {\"name\": " << name_ << ", \"zone\": " << zone_ << ", \"times\": ["
         << times_ << "], \"speed_kmh\": [" << speeds_ << "]";
    // fixes_ holds the lone fix too, but is discarded here, or the point would appear twice.
    if (lone) {
      out_ << ", " << FixProperties(*lone) << "}}";
    } else {
      out_ << "}}" << fixes_;
    }
    times_.clear();
    speeds_.clear();
    fixes_.clear();
  }

  std::ostream& out_;
  // Already JSON text, quotes included, so EndFeature writes it as it stands.
  const std::string name_;
  const std::string zone_;
  std::optional<GpsPoint> first_;  // until the stretch has a second point
  std::string times_;
  std::string speeds_;
  std::string fixes_;  // a feature a fix, each after ",\n"
  int features_ = 0;
};

class Csv : public TrackOutput {
 public:
  explicit Csv(std::ostream& out) : out_(out) {
    out_ << "time_utc,time_local,pts_us,latitude_deg,longitude_deg,speed_kmh\n";
  }

  // Rows do not depend on stretches. Coordinates no map can place arrive here too; Fixed prints a
  // NaN as nan.
  void Point(const GpsPoint& p, bool) override {
    const auto at = static_cast<int64_t>(p.pts);
    out_ << UtcTextMs(at) << "," << LocalTextMs(at) << "," << p.store_pts << ","
         << Fixed(6, p.latitude) << "," << Fixed(6, p.longitude) << "," << Fixed(2, p.speed_kmh)
         << "\n";
  }

  void End() override {}

 private:
  std::ostream& out_;
};

std::unique_ptr<TrackOutput> MakeOutput(std::ostream& out, GpsFormat format,
                                        const std::string& name) {
  switch (format) {
    case GpsFormat::kGpx:
      return GpxOutput(out, name);
    case GpsFormat::kKml:
      return KmlOutput(out, name);
    case GpsFormat::kGeoJson:
      return std::make_unique<GeoJson>(out, name);
    case GpsFormat::kCsv:
      break;
  }
  return std::make_unique<Csv>(out);
}

}  // namespace

std::string Extension(const std::string& path) {
  // Track.GPX ends up as .gpx; a name without an extension, or one that is only .gpx, gives an
  // empty string.
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return ext;
}

std::optional<GpsFormat> GpsFormatOf(const std::string& path) {
  const std::string ext = Extension(path);
  for (const auto& [known, format] : kGpsExtensions) {
    if (ext == known) {
      return format;
    }
  }
  return std::nullopt;
}

std::string GpsTrackExtensions() {
  std::string list;
  for (const auto& [known, format] : kGpsExtensions) {
    list += (list.empty() ? "" : ", ") + std::string(known);
  }
  return list;
}

bool IsGpsTrackPath(const std::string& path) {
  return GpsFormatOf(path).has_value();
}

GpsTrackWriter::GpsTrackWriter(std::ostream& out, GpsFormat format, const std::string& name)
    : out_(out),
      keeps_every_point_(format == GpsFormat::kCsv),
      output_(MakeOutput(out, format, name)) {
  // The output's constructor has already written its opening, so a failed stream shows here.
  Check();
}

// Defined here, where TrackOutput is complete and unique_ptr can delete it. It does not call
// Finish.
GpsTrackWriter::~GpsTrackWriter() = default;

// A dropped point leaves last_pts_ alone, so gaps are measured between kept points. The difference
// is unsigned: from 5000000 back to 4000000 it wraps to almost 2^64, which is how a backward step
// counts as a gap.
void GpsTrackWriter::Gps(const GpsPoint& point) {
  if (!keeps_every_point_ && !Mappable(point)) {
    return;
  }
  // A clock that steps back starts a stretch too.
  const bool starts_stretch = !last_pts_ || point.pts - *last_pts_ > kSegmentGapUs;
  last_pts_ = point.pts;
  output_->Point(point, starts_stretch);
  Check();
}

void GpsTrackWriter::Finish() {
  output_->End();
  // Buffered text may fail only when flushed, so the check comes after.
  out_.flush();
  Check();
}

void GpsTrackWriter::Check() const {
  if (!out_) {
    throw std::runtime_error("the GPS track could not be written");
  }
}

void WriteGpsTrack(std::ostream& out, GpsFormat format, const std::vector<GpsPoint>& points,
                   const std::string& name) {
  GpsTrackWriter writer(out, format, name);
  for (const GpsPoint& point : points) {
    writer.Gps(point);
  }
  writer.Finish();
}

void WriteGpsTrack(const std::string& path, const std::vector<GpsPoint>& points,
                   const std::string& name) {
  // Settled before the file is opened, so an unknown extension never reaches OpenOutput.
  const std::optional<GpsFormat> format = GpsFormatOf(path);
  if (!format) {
    throw std::runtime_error(path + ": the GPS track is written as " + GpsTrackExtensions());
  }
  std::ofstream out = OpenOutput(path);
  try {
    WriteGpsTrack(out, *format, points, name);
  } catch (const std::runtime_error& error) {
    // Check's message does not name the file, so the path is put in front.
    throw std::runtime_error(path + ": " + error.what());
  }
}

}  // namespace quodex::cli
