#include "export/gps_writers.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "export/raw_writers.h"
#include "times.h"

namespace quodex::cli {

namespace {

std::string UtcIso(uint64_t pts) {
  const std::time_t seconds = static_cast<std::time_t>(pts / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(pts / 1000 % 1000));
  return text;
}

// Fixed decimals: six for degrees (about 0.1 m), two for speeds.
std::string Number(int decimals, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  }
  return out;
}

std::string Gpx(const std::vector<GpsPoint>& points, const std::string& name) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"quodex\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
      "  <trk>\n    <name>" +
      XmlEscape(name) + "</name>\n";
  for (const auto& segment : Segments(points)) {
    out += "    <trkseg>\n";
    for (const GpsPoint& p : segment) {
      out += "      <trkpt lat=\"" + Number(6, p.latitude) + "\" lon=\"" + Number(6, p.longitude) +
             "\"><time>" + UtcIso(p.pts) + "</time><extensions><speed_kmh>" +
             Number(2, p.speed_kmh) + "</speed_kmh></extensions></trkpt>\n";
    }
    out += "    </trkseg>\n";
  }
  return out + "  </trk>\n</gpx>\n";
}

std::string GeoJson(const std::vector<GpsPoint>& points, const std::string& name) {
  nlohmann::json features = nlohmann::json::array();
  for (const auto& segment : Segments(points)) {
    nlohmann::json coordinates = nlohmann::json::array();
    nlohmann::json times = nlohmann::json::array();
    nlohmann::json speeds = nlohmann::json::array();
    for (const GpsPoint& p : segment) {
      coordinates.push_back({p.longitude, p.latitude});
      times.push_back(UtcIso(p.pts));
      speeds.push_back(p.speed_kmh);
    }
    features.push_back({{"type", "Feature"},
                        {"geometry", {{"type", "LineString"}, {"coordinates", coordinates}}},
                        {"properties", {{"name", name}, {"times", times}, {"speed_kmh", speeds}}}});
  }
  return nlohmann::json{{"type", "FeatureCollection"}, {"features", features}}.dump(1) + "\n";
}

std::string Csv(const std::vector<GpsPoint>& points) {
  std::string out = "time_utc,time_local,pts_us,latitude_deg,longitude_deg,speed_kmh\n";
  for (const GpsPoint& p : points) {
    out += UtcIso(p.pts) + "," + LocalIsoUs(p.pts) + "," + std::to_string(p.pts) + "," +
           Number(6, p.latitude) + "," + Number(6, p.longitude) + "," + Number(2, p.speed_kmh) +
           "\n";
  }
  return out;
}

}  // namespace

std::string Extension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return ext;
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

bool IsGpsTrackPath(const std::string& path) {
  const std::string ext = Extension(path);
  return ext == ".gpx" || ext == ".geojson" || ext == ".json" || ext == ".csv";
}

void WriteGpsTrack(const std::string& path, const std::vector<GpsPoint>& points,
                   const std::string& name) {
  const std::string ext = Extension(path);
  std::string text;
  if (ext == ".gpx") {
    text = Gpx(points, name);
  } else if (ext == ".geojson" || ext == ".json") {
    text = GeoJson(points, name);
  } else if (ext == ".csv") {
    text = Csv(points);
  } else {
    throw std::runtime_error(path + ": the GPS track is written as .gpx, .geojson or .csv");
  }
  std::ofstream out = OpenOutput(path);
  out << text;
  out.flush();
  if (!out) {
    throw std::runtime_error(path + ": write failed");
  }
}

}  // namespace quodex::cli
