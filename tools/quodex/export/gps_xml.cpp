#include "export/gps_xml.h"

#include <charconv>
#include <vector>

#include <pugixml.hpp>

#include "json_text.h"
#include "times.h"

namespace quodex::cli {

namespace {

constexpr char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr char kGpxNamespace[] = "http://www.topografix.com/GPX/1/0";
constexpr char kKmlNamespace[] = "http://www.opengis.net/kml/2.2";
constexpr char kFixSchema[] = "fix";
constexpr unsigned kXmlFormat = pugi::format_indent | pugi::format_skip_control_chars;

// Valid UTF-8 without U+FFFE and U+FFFF, which XML does not allow; the
// control characters it does not allow are dropped when printed.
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

// The elements under parent, indented for their depth in the document.
void PrintChildren(std::ostream& out, pugi::xml_node parent, unsigned depth) {
  for (pugi::xml_node child : parent.children()) {
    child.print(out, "  ", kXmlFormat, pugi::encoding_utf8, depth);
  }
}

void AddTrackPoint(pugi::xml_node parent, const GpsPoint& point) {
  pugi::xml_node trkpt = parent.append_child("trkpt");
  trkpt.append_attribute("lat") = Fixed(6, point.latitude).c_str();
  trkpt.append_attribute("lon") = Fixed(6, point.longitude).c_str();
  AddText(trkpt, "time", UtcTextMs(static_cast<int64_t>(point.pts)));
  AddText(trkpt, "speed", Fixed(3, point.speed_kmh / 3.6));
}

// "lon,lat", KML's order.
std::string KmlCoordinates(const GpsPoint& point) {
  return Fixed(6, point.longitude) + "," + Fixed(6, point.latitude);
}

void AddKmlStyles(pugi::xml_node parent) {
  pugi::xml_node track = parent.append_child("Style");
  track.append_attribute("id") = "track";
  pugi::xml_node line = track.append_child("LineStyle");
  AddText(line, "color", "ff0000ff");
  AddText(line, "width", "3");
  // Thousands of labelled pins would hide the map.
  pugi::xml_node point = parent.append_child("Style");
  point.append_attribute("id") = "point";
  AddText(point.append_child("IconStyle"), "scale", "0.5");
  AddText(point.append_child("LabelStyle"), "scale", "0");
}

// The times are UTC; the zone says how they were derived from the
// recorder's clock.
void AddZone(pugi::xml_node parent) {
  pugi::xml_node data = parent.append_child("ExtendedData").append_child("Data");
  data.append_attribute("name") = "zone";
  AddText(data, "value", XmlText(ZoneName()));
}

// The placemarks' typed data: untyped Data is text to GIS readers, a typed
// field a number.
void AddFixSchema(pugi::xml_node parent) {
  pugi::xml_node schema = parent.append_child("Schema");
  schema.append_attribute("name") = kFixSchema;
  schema.append_attribute("id") = kFixSchema;
  pugi::xml_node field = schema.append_child("SimpleField");
  field.append_attribute("type") = "double";
  field.append_attribute("name") = "speed_kmh";
  AddText(field, "displayName", "speed (km/h)");
}

struct Stretch {
  uint64_t begin = 0;
  uint64_t end = 0;
  std::string coordinates;  // "lon,lat lon,lat ..."
  size_t points = 0;
};

void AddStretch(pugi::xml_node parent, const Stretch& stretch) {
  pugi::xml_node placemark = parent.append_child("Placemark");
  AddText(placemark, "name",
          UtcTextMs(static_cast<int64_t>(stretch.begin)) + " to " +
              UtcTextMs(static_cast<int64_t>(stretch.end)));
  pugi::xml_node span = placemark.append_child("TimeSpan");
  AddText(span, "begin", UtcTextMs(static_cast<int64_t>(stretch.begin)));
  AddText(span, "end", UtcTextMs(static_cast<int64_t>(stretch.end)));
  AddText(placemark, "styleUrl", "#track");
  pugi::xml_node line = placemark.append_child("LineString");
  AddText(line, "tessellate", "1");
  AddText(line, "coordinates", stretch.coordinates);
}

void AddPointPlacemark(pugi::xml_node parent, const GpsPoint& point) {
  pugi::xml_node placemark = parent.append_child("Placemark");
  AddText(placemark, "name", UtcTextMs(static_cast<int64_t>(point.pts)));
  AddText(placemark.append_child("TimeStamp"), "when", UtcTextMs(static_cast<int64_t>(point.pts)));
  AddText(placemark, "styleUrl", "#point");
  pugi::xml_node data = placemark.append_child("ExtendedData").append_child("SchemaData");
  data.append_attribute("schemaUrl") = (std::string("#") + kFixSchema).c_str();
  pugi::xml_node speed = AddText(data, "SimpleData", Fixed(2, point.speed_kmh));
  speed.append_attribute("name") = "speed_kmh";
  AddText(placemark.append_child("Point"), "coordinates", KmlCoordinates(point));
}

// pugixml has no streaming writer: the fixed markup around the points is
// written here, and every element that carries data is built and printed by
// pugixml, which escapes it.
class Gpx : public TrackOutput {
 public:
  Gpx(std::ostream& out, const std::string& name) : out_(out) {
    out_ << kXmlDeclaration << "<gpx version=\"1.0\" creator=\"quodex\" xmlns=\"" << kGpxNamespace
         << "\">\n  <trk>\n";
    pugi::xml_document doc;
    AddText(doc, "name", XmlText(name));
    PrintChildren(out_, doc, 2);
  }

  void Point(const GpsPoint& point, bool starts_stretch) override {
    if (starts_stretch) {
      CloseSegment();
      out_ << "    <trkseg>\n";
      segment_open_ = true;
    }
    pugi::xml_document doc;
    AddTrackPoint(doc, point);
    PrintChildren(out_, doc, 3);
  }

  void End() override {
    CloseSegment();
    out_ << "  </trk>\n</gpx>\n";
  }

 private:
  void CloseSegment() {
    if (segment_open_) {
      out_ << "    </trkseg>\n";
    }
  }

  std::ostream& out_;
  bool segment_open_ = false;
};

// The placemarks go out as they come; a stretch's line waits for the end,
// kept as one text of coordinates.
class Kml : public TrackOutput {
 public:
  Kml(std::ostream& out, const std::string& name) : out_(out) {
    out_ << kXmlDeclaration << "<kml xmlns=\"" << kKmlNamespace << "\">\n  <Document>\n";
    pugi::xml_document doc;
    AddText(doc, "name", XmlText(name));
    AddKmlStyles(doc);
    AddZone(doc);
    AddFixSchema(doc);
    PrintChildren(out_, doc, 2);
    StartFolder("Points");
  }

  void Point(const GpsPoint& point, bool starts_stretch) override {
    if (starts_stretch) {
      stretches_.push_back({point.pts, point.pts, {}, 0});
    }
    Stretch& stretch = stretches_.back();
    stretch.end = point.pts;
    stretch.coordinates += (stretch.points++ == 0 ? "" : " ") + KmlCoordinates(point);
    pugi::xml_document doc;
    AddPointPlacemark(doc, point);
    PrintChildren(out_, doc, 3);
  }

  void End() override {
    out_ << "    </Folder>\n";
    StartFolder("Track");
    for (const Stretch& stretch : stretches_) {
      // A lone point is no line; its placemark still shows it.
      if (stretch.points > 1) {
        pugi::xml_document doc;
        AddStretch(doc, stretch);
        PrintChildren(out_, doc, 3);
      }
    }
    out_ << "    </Folder>\n  </Document>\n</kml>\n";
  }

 private:
  void StartFolder(const char* name) {
    out_ << "    <Folder>\n";
    pugi::xml_document doc;
    AddText(doc, "name", name);
    PrintChildren(out_, doc, 3);
  }

  std::ostream& out_;
  std::vector<Stretch> stretches_;
};

}  // namespace

std::string Fixed(int decimals, double value) {
  // Room for the largest double in full.
  char text[400];
  const auto result =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  return std::string(text, result.ptr);
}

std::unique_ptr<TrackOutput> GpxOutput(std::ostream& out, const std::string& name) {
  return std::make_unique<Gpx>(out, name);
}

std::unique_ptr<TrackOutput> KmlOutput(std::ostream& out, const std::string& name) {
  return std::make_unique<Kml>(out, name);
}

}  // namespace quodex::cli
