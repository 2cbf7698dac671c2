// The GPS track as GPX 1.1, KML, GeoJSON or CSV, chosen by the file's
// extension.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "export/frame_pump.h"

namespace quodex::cli {

class GpsCollector : public FrameSink {
 public:
  void Video(uint64_t, std::span<const uint8_t>, bool) override {}
  void Audio(uint64_t, std::span<const uint8_t>) override {}
  void Gps(const GpsPoint& point) override { points_.push_back(point); }
  const std::vector<GpsPoint>& points() const { return points_; }

 private:
  std::vector<GpsPoint> points_;
};

enum class GpsFormat { kGpx, kKml, kGeoJson, kCsv };

// By extension, case-insensitive; none for an extension it does not know.
std::optional<GpsFormat> GpsFormatOf(const std::string& path);

// The extensions GpsFormatOf knows, for messages: ".gpx, .kml, ...".
std::string GpsTrackExtensions();

// Points more than this far apart in time start a new segment.
inline constexpr uint64_t kSegmentGapUs = 5000000;

std::vector<std::vector<GpsPoint>> Segments(const std::vector<GpsPoint>& points);

// The map formats leave out points that no map can place (coordinates not
// finite or out of range); the CSV keeps every point. Throws
// std::runtime_error when the stream fails.
void WriteGpsTrack(std::ostream& out, GpsFormat format, const std::vector<GpsPoint>& points,
                   const std::string& name);

// Throws std::runtime_error for an extension it does not know.
void WriteGpsTrack(const std::string& path, const std::vector<GpsPoint>& points,
                   const std::string& name);

bool IsGpsTrackPath(const std::string& path);

// A path's extension in lower case, dot included.
std::string Extension(const std::string& path);

}  // namespace quodex::cli
