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

const std::pair<const char*, GpsFormat> kGpsExtensions[] = {{".gpx", GpsFormat::kGpx},
                                                            {".kml", GpsFormat::kKml},
                                                            {".geojson", GpsFormat::kGeoJson},
                                                            {".json", GpsFormat::kGeoJson},
                                                            {".csv", GpsFormat::kCsv}};

bool Mappable(const GpsPoint& p) {
  return std::isfinite(p.latitude) && std::isfinite(p.longitude) && std::abs(p.latitude) <= 90 &&
         std::abs(p.longitude) <= 180;
}

std::vector<GpsPoint> MappablePoints(const std::vector<GpsPoint>& points) {
  std::vector<GpsPoint> mappable;
  mappable.reserve(points.size());
  for (const GpsPoint& p : points) {
    if (Mappable(p)) {
      mappable.push_back(p);
    }
  }
  return mappable;
}

// RFC 7946 wants two positions or more in a LineString.
nlohmann::json Geometry(const nlohmann::json& coordinates) {
  if (coordinates.size() == 1) {
    return {{"type", "Point"}, {"coordinates", coordinates.front()}};
  }
  return {{"type", "LineString"}, {"coordinates", coordinates}};
}

void WriteGeoJson(std::ostream& out, const GpsSegments& segments, const std::string& name) {
  nlohmann::json features = nlohmann::json::array();
  for (const auto& segment : segments) {
    nlohmann::json coordinates = nlohmann::json::array();
    nlohmann::json times = nlohmann::json::array();
    nlohmann::json speeds = nlohmann::json::array();
    for (const GpsPoint& p : segment) {
      coordinates.push_back({p.longitude, p.latitude});
      times.push_back(UtcIsoUs(p.pts));
      speeds.push_back(p.speed_kmh);
    }
    features.push_back(
        {{"type", "Feature"},
         {"geometry", Geometry(coordinates)},
         {"properties",
          {{"name", name}, {"zone", ZoneName()}, {"times", times}, {"speed_kmh", speeds}}}});
  }
  out << DumpJson(nlohmann::json{{"type", "FeatureCollection"}, {"features", features}}, 1) << "\n";
}

void WriteCsv(std::ostream& out, const std::vector<GpsPoint>& points) {
  out << "time_utc,time_local,pts_us,latitude_deg,longitude_deg,speed_kmh\n";
  for (const GpsPoint& p : points) {
    out << UtcIsoUs(p.pts) << "," << LocalIsoUs(p.pts) << "," << p.pts << ","
        << Fixed(6, p.latitude) << "," << Fixed(6, p.longitude) << "," << Fixed(2, p.speed_kmh)
        << "\n";
  }
}

}  // namespace

std::string Extension(const std::string& path) {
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

std::vector<std::vector<GpsPoint>> Segments(const std::vector<GpsPoint>& points) {
  std::vector<std::vector<GpsPoint>> segments;
  for (size_t i = 0; i < points.size(); ++i) {
    if (i == 0 || points[i].pts - points[i - 1].pts > kSegmentGapUs) {
      segments.emplace_back();
    }
    segments.back().push_back(points[i]);
  }
  return segments;
}

void WriteGpsTrack(std::ostream& out, GpsFormat format, const std::vector<GpsPoint>& points,
                   const std::string& name) {
  if (format == GpsFormat::kCsv) {
    WriteCsv(out, points);
  } else {
    const GpsSegments segments = Segments(MappablePoints(points));
    if (format == GpsFormat::kGpx) {
      WriteGpx(out, segments, name);
    } else if (format == GpsFormat::kKml) {
      WriteKml(out, segments, name);
    } else {
      WriteGeoJson(out, segments, name);
    }
  }
  out.flush();
  if (!out) {
    throw std::runtime_error("the GPS track could not be written");
  }
}

void WriteGpsTrack(const std::string& path, const std::vector<GpsPoint>& points,
                   const std::string& name) {
  const std::optional<GpsFormat> format = GpsFormatOf(path);
  if (!format) {
    throw std::runtime_error(path + ": the GPS track is written as " + GpsTrackExtensions());
  }
  std::ofstream out = OpenOutput(path);
  try {
    WriteGpsTrack(out, *format, points, name);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(path + ": " + error.what());
  }
}

}  // namespace quodex::cli
