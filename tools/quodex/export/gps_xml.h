// The GPS track's formats as outputs fed one point at a time, for the track
// writer; GPX and KML here, through the XML library.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "store/frame_pump.h"

namespace quodex::cli {

// One format's document. Point is called in time order, with starts_stretch
// set on the first point after a gap (and on the very first); End closes the
// document.
class TrackOutput {
 public:
  virtual ~TrackOutput() = default;
  virtual void Point(const GpsPoint& point, bool starts_stretch) = 0;
  virtual void End() = 0;
};

// A number with fixed decimals and a decimal point whatever the locale.
std::string Fixed(int decimals, double value);

// GPX 1.0, one trkseg per stretch, the speed in m/s as its <speed>: GPX 1.1
// has no speed of its own, and gpsbabel and GDAL read none of its
// extensions' speeds. No <course>: the recorder stores no heading.
std::unique_ptr<TrackOutput> GpxOutput(std::ostream& out, const std::string& name);

// For Google Earth: a placemark per point with its time and speed (a typed
// field, a number to GIS readers), so that the time slider plays the drive,
// and a LineString per stretch.
std::unique_ptr<TrackOutput> KmlOutput(std::ostream& out, const std::string& name);

}  // namespace quodex::cli
