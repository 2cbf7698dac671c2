// The GPS track as GPX 1.0, KML, GeoJSON or CSV, chosen by the file's
// extension.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "store/frame_pump.h"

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

class TrackOutput;

// Writes the track while the export runs, a point as it comes: GPX and CSV
// in constant memory, KML and GeoJSON keeping a few bytes a point for the
// lines they close at the end. The map formats leave out points that no map
// can place (coordinates not finite or out of range) and start a new stretch
// after a gap; the CSV keeps every point. Throws std::runtime_error once the
// stream has failed.
class GpsTrackWriter : public FrameSink {
 public:
  GpsTrackWriter(std::ostream& out, GpsFormat format, const std::string& name);
  ~GpsTrackWriter() override;
  void Video(uint64_t, std::span<const uint8_t>, bool) override {}
  void Audio(uint64_t, std::span<const uint8_t>) override {}
  void Gps(const GpsPoint& point) override;
  // Closes the document and flushes the stream; call it once, last.
  void Finish();

 private:
  void Check() const;

  std::ostream& out_;
  bool keeps_every_point_;
  std::unique_ptr<TrackOutput> output_;
  std::optional<uint64_t> last_pts_;
};

// The same for points already collected.
void WriteGpsTrack(std::ostream& out, GpsFormat format, const std::vector<GpsPoint>& points,
                   const std::string& name);

// Throws std::runtime_error for an extension it does not know.
void WriteGpsTrack(const std::string& path, const std::vector<GpsPoint>& points,
                   const std::string& name);

bool IsGpsTrackPath(const std::string& path);

// A path's extension in lower case, dot included.
std::string Extension(const std::string& path);

}  // namespace quodex::cli
