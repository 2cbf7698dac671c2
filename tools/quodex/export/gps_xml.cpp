#include "export/gps_xml.h"

#include <charconv>

#include <pugixml.hpp>

#include "json_text.h"
#include "times.h"

namespace quodex::cli {

namespace {

constexpr char kGpxNamespace[] = "http://www.topografix.com/GPX/1/1";
constexpr char kTrackPointExtensionNamespace[] =
    "http://www.garmin.com/xmlschemas/TrackPointExtension/v2";
constexpr char kKmlNamespace[] = "http://www.opengis.net/kml/2.2";

// Valid UTF-8 without U+FFFE and U+FFFF, which XML does not allow; the
// control characters it does not allow are dropped when the document is
// saved.
std::string XmlText(const std::string& text) {
  std::string valid = ValidUtf8(text);
  for (size_t at = valid.find("\xEF\xBF"); at != std::string::npos;
       at = valid.find("\xEF\xBF", at + 3)) {
    if (at + 2 < valid.size() && (valid[at + 2] == '\xBE' || valid[at + 2] == '\xBF')) {
      valid[at + 2] = '\xBD';
    }
  }
  return valid;
}

pugi::xml_node AddText(pugi::xml_node parent, const char* element, const std::string& text) {
  pugi::xml_node node = parent.append_child(element);
  node.text().set(text.c_str());
  return node;
}

pugi::xml_node StartDocument(pugi::xml_document& doc, const char* root) {
  pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  return doc.append_child(root);
}

void Save(const pugi::xml_document& doc, std::ostream& out) {
  doc.save(out, "  ", pugi::format_indent | pugi::format_skip_control_chars, pugi::encoding_utf8);
}

void AddTrackPoint(pugi::xml_node segment, const GpsPoint& point) {
  pugi::xml_node trkpt = segment.append_child("trkpt");
  trkpt.append_attribute("lat") = Fixed(6, point.latitude).c_str();
  trkpt.append_attribute("lon") = Fixed(6, point.longitude).c_str();
  AddText(trkpt, "time", UtcIsoUs(point.pts));
  pugi::xml_node extension =
      trkpt.append_child("extensions").append_child("gpxtpx:TrackPointExtension");
  AddText(extension, "gpxtpx:speed", Fixed(3, point.speed_kmh / 3.6));
}

// "lon,lat", KML's order.
std::string KmlCoordinates(const GpsPoint& point) {
  return Fixed(6, point.longitude) + "," + Fixed(6, point.latitude);
}

void AddKmlStyles(pugi::xml_node document) {
  pugi::xml_node track = document.append_child("Style");
  track.append_attribute("id") = "track";
  pugi::xml_node line = track.append_child("LineStyle");
  AddText(line, "color", "ff0000ff");
  AddText(line, "width", "3");
  // Thousands of labelled pins would hide the map.
  pugi::xml_node point = document.append_child("Style");
  point.append_attribute("id") = "point";
  AddText(point.append_child("IconStyle"), "scale", "0.5");
  AddText(point.append_child("LabelStyle"), "scale", "0");
}

// The times are UTC; the zone says how they were derived from the
// recorder's clock.
void AddZone(pugi::xml_node document) {
  pugi::xml_node data = document.append_child("ExtendedData").append_child("Data");
  data.append_attribute("name") = "zone";
  AddText(data, "value", XmlText(ZoneName()));
}

pugi::xml_node AddFolder(pugi::xml_node document, const char* name) {
  pugi::xml_node folder = document.append_child("Folder");
  AddText(folder, "name", name);
  return folder;
}

void AddStretch(pugi::xml_node folder, const std::vector<GpsPoint>& segment) {
  pugi::xml_node placemark = folder.append_child("Placemark");
  AddText(placemark, "name", UtcIsoUs(segment.front().pts) + " to " + UtcIsoUs(segment.back().pts));
  pugi::xml_node span = placemark.append_child("TimeSpan");
  AddText(span, "begin", UtcIsoUs(segment.front().pts));
  AddText(span, "end", UtcIsoUs(segment.back().pts));
  AddText(placemark, "styleUrl", "#track");
  pugi::xml_node line = placemark.append_child("LineString");
  AddText(line, "tessellate", "1");
  std::string coordinates;
  for (const GpsPoint& point : segment) {
    coordinates += (coordinates.empty() ? "" : " ") + KmlCoordinates(point);
  }
  AddText(line, "coordinates", coordinates);
}

void AddPointPlacemark(pugi::xml_node folder, const GpsPoint& point) {
  pugi::xml_node placemark = folder.append_child("Placemark");
  AddText(placemark, "name", UtcIsoUs(point.pts));
  AddText(placemark.append_child("TimeStamp"), "when", UtcIsoUs(point.pts));
  AddText(placemark, "styleUrl", "#point");
  pugi::xml_node data = placemark.append_child("ExtendedData").append_child("Data");
  data.append_attribute("name") = "speed_kmh";
  AddText(data, "value", Fixed(2, point.speed_kmh));
  AddText(placemark.append_child("Point"), "coordinates", KmlCoordinates(point));
}

}  // namespace

std::string Fixed(int decimals, double value) {
  // Room for the largest double in full.
  char text[400];
  const auto result =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  return std::string(text, result.ptr);
}

void WriteGpx(std::ostream& out, const GpsSegments& segments, const std::string& name) {
  pugi::xml_document doc;
  pugi::xml_node gpx = StartDocument(doc, "gpx");
  gpx.append_attribute("version") = "1.1";
  gpx.append_attribute("creator") = "quodex";
  gpx.append_attribute("xmlns") = kGpxNamespace;
  gpx.append_attribute("xmlns:gpxtpx") = kTrackPointExtensionNamespace;
  pugi::xml_node trk = gpx.append_child("trk");
  AddText(trk, "name", XmlText(name));
  for (const auto& segment : segments) {
    pugi::xml_node trkseg = trk.append_child("trkseg");
    for (const GpsPoint& point : segment) {
      AddTrackPoint(trkseg, point);
    }
  }
  Save(doc, out);
}

void WriteKml(std::ostream& out, const GpsSegments& segments, const std::string& name) {
  pugi::xml_document doc;
  pugi::xml_node kml = StartDocument(doc, "kml");
  kml.append_attribute("xmlns") = kKmlNamespace;
  pugi::xml_node document = kml.append_child("Document");
  AddText(document, "name", XmlText(name));
  AddKmlStyles(document);
  AddZone(document);
  pugi::xml_node track = AddFolder(document, "Track");
  pugi::xml_node points = AddFolder(document, "Points");
  for (const auto& segment : segments) {
    // A lone point is no line; its placemark still shows it.
    if (segment.size() > 1) {
      AddStretch(track, segment);
    }
    for (const GpsPoint& point : segment) {
      AddPointPlacemark(points, point);
    }
  }
  Save(doc, out);
}

}  // namespace quodex::cli
