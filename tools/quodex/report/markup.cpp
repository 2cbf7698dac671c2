/*
 * Builds elements as strings from the inside out: the text returned for a child becomes the inner
 * part of its parent. Element escapes attribute values and TextElement its content, so callers
 * pass both raw; escaping them beforehand would show entities on the page.
 */
#include "report/markup.h"

#include <cstdio>

#include "json_text.h"

namespace quodex::cli::report {

std::string Escape(std::string_view text) {
  std::string out;
  // Going byte by byte is enough, as UTF-8 never uses ASCII bytes inside a longer character.
  for (char c : ValidUtf8(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Element(std::string_view name, std::initializer_list<Attribute> attributes,
                    std::string_view inner) {
  std::string out = "<" + std::string(name);
  for (const auto& [key, value] : attributes) {
    out += " " + std::string(key) + "=\"" + Escape(value) + "\"";
  }
  out += ">";
  // Added unescaped, or nested elements would turn into text.
  out += inner;
  out += "</" + std::string(name) + ">";
  return out;
}

std::string TextElement(std::string_view name, std::initializer_list<Attribute> attributes,
                        std::string_view text) {
  return Element(name, attributes, Escape(text));
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace quodex::cli::report
