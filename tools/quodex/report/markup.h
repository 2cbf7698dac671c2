// HTML and inline SVG built as text: every attribute value and every text
// from the card goes through Escape, so a file name cannot open a tag.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quodex::cli::report {

using Attribute = std::pair<std::string_view, std::string>;

// Valid UTF-8 (invalid sequences become U+FFFD) with & < > " ' as entities.
std::string Escape(std::string_view text);

// <name attributes>inner</name>; inner is markup already.
std::string Element(std::string_view name, std::initializer_list<Attribute> attributes,
                    std::string_view inner = {});
// An element with text content, escaped.
std::string TextElement(std::string_view name, std::initializer_list<Attribute> attributes,
                        std::string_view text);

// Fixed decimals, for coordinates and lengths in the drawings.
std::string Fixed(double value, int decimals = 1);

}  // namespace quodex::cli::report
