/*
 * Reads element headers from a span of bytes and walks a parent's children by them, with positions
 * counted in the file rather than in the span. Children calls HeaderAt at each child's start and
 * steps on to its End().
 */
#include "media/ebml.h"

#include <bit>

namespace quodex::cli::inline media::ebml {

std::optional<Element> HeaderAt(std::span<const uint8_t> bytes, uint64_t offset) {
  // Both the ID and the size say their own length in their first byte's
  // leading zeros.
  const auto length = [&bytes](size_t at) -> size_t {
    return at < bytes.size() && bytes[at] != 0
               ? static_cast<size_t>(std::countl_zero(bytes[at])) + 1
               : 0;
  };
  const size_t id_length = length(0);
  const size_t size_length = length(id_length);
  // A first byte of zero gives length 0 and is refused; an ID of more than four bytes would not
  // fit the 32-bit id.
  if (id_length == 0 || id_length > 4 || size_length == 0 ||
      id_length + size_length > bytes.size()) {
    return std::nullopt;
  }
  Element element;
  for (size_t i = 0; i < id_length; ++i) {
    element.id = element.id << 8 | bytes[i];
  }
  // Each size byte adds seven value bits: 0x81 gives mask 0x7F and size 1, while 0xFF equals its
  // mask and so means unknown.
  uint64_t all_ones = 0xFFu >> size_length;
  element.size = bytes[id_length] & all_ones;
  for (size_t i = 1; i < size_length; ++i) {
    element.size = element.size << 8 | bytes[id_length + i];
    all_ones = all_ones << 8 | 0xFF;
  }
  element.at = offset;
  element.data = offset + id_length + size_length;
  element.length_bytes = static_cast<int>(size_length);
  element.unknown = element.size == all_ones;
  return element;
}

std::optional<std::vector<Element>> Children(std::span<const uint8_t> bytes, uint64_t base,
                                             const Element& parent) {
  const uint64_t held_end = base + bytes.size();
  std::vector<Element> children;
  for (uint64_t at = parent.data; at < parent.End();) {
    if (at < base || at >= held_end) {
      return std::nullopt;
    }
    const std::optional<Element> child = HeaderAt(bytes.subspan(at - base), at);
    // An unknown size is refused because its all-ones value cannot lead to the next sibling.
    if (!child || child->unknown || child->End() > parent.End() || child->End() > held_end) {
      return std::nullopt;
    }
    children.push_back(*child);
    at = child->End();
  }
  return children;
}

}  // namespace quodex::cli::inline media::ebml
