// The GPS track's XML formats, for the track writers.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "export/frame_pump.h"

namespace quodex::cli {

using GpsSegments = std::vector<std::vector<GpsPoint>>;

// A number with fixed decimals and a decimal point whatever the locale.
std::string Fixed(int decimals, double value);

// One trkseg per stretch; the speed in m/s as Garmin's TrackPointExtension
// speed, where GPX readers look for it.
void WriteGpx(std::ostream& out, const GpsSegments& segments, const std::string& name);

// For Google Earth: a LineString per stretch, and a placemark per point with
// its time and speed, so that the time slider plays the drive.
void WriteKml(std::ostream& out, const GpsSegments& segments, const std::string& name);

}  // namespace quodex::cli
