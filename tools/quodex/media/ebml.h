// EBML, the element syntax of Matroska: the IDs of the elements the tool
// reads or completes, and an element's header read from bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quodex::cli::inline media::ebml {

inline constexpr uint32_t kHeader = 0x1A45DFA3;
inline constexpr uint32_t kSegment = 0x18538067;
inline constexpr uint32_t kSeekHead = 0x114D9B74;
inline constexpr uint32_t kSeek = 0x4DBB;
inline constexpr uint32_t kSeekId = 0x53AB;
inline constexpr uint32_t kSeekPosition = 0x53AC;
inline constexpr uint32_t kInfo = 0x1549A966;
inline constexpr uint32_t kDuration = 0x4489;
inline constexpr uint32_t kTracks = 0x1654AE6B;
inline constexpr uint32_t kTrackEntry = 0xAE;
inline constexpr uint32_t kTrackNumber = 0xD7;
inline constexpr uint32_t kTrackUid = 0x73C5;
inline constexpr uint32_t kChapters = 0x1043A770;
inline constexpr uint32_t kAttachments = 0x1941A469;
inline constexpr uint32_t kTags = 0x1254C367;
inline constexpr uint32_t kTag = 0x7373;
inline constexpr uint32_t kTargets = 0x63C0;
inline constexpr uint32_t kTagTrackUid = 0x63C5;
inline constexpr uint32_t kSimpleTag = 0x67C8;
inline constexpr uint32_t kTagName = 0x45A3;
inline constexpr uint32_t kTagString = 0x4487;
inline constexpr uint32_t kCluster = 0x1F43B675;
inline constexpr uint32_t kClusterTimestamp = 0xE7;
inline constexpr uint32_t kCues = 0x1C53BB6B;
inline constexpr uint32_t kCuePoint = 0xBB;
inline constexpr uint32_t kCueTime = 0xB3;
inline constexpr uint32_t kCueTrackPositions = 0xB7;
inline constexpr uint32_t kCueTrack = 0xF7;
inline constexpr uint32_t kCueClusterPosition = 0xF1;
inline constexpr uint32_t kCueRelativePosition = 0xF0;
inline constexpr uint32_t kCrc32 = 0xBF;
inline constexpr uint32_t kVoid = 0xEC;

struct Element {
  uint32_t id = 0;
  uint64_t at = 0;    // where its header starts
  uint64_t data = 0;  // where its data starts
  uint64_t size = 0;
  int length_bytes = 0;  // of its size
  bool unknown = false;  // the size that says "until the parent ends"
  uint64_t End() const { return data + size; }
};

// The header of the element that bytes start with, bytes lying at offset
// in its file; none when bytes end inside the header.
std::optional<Element> HeaderAt(std::span<const uint8_t> bytes, uint64_t offset);

// The children of a master element whose file's bytes lie in bytes from
// base; none when they do not fill it exactly, or run past bytes.
std::optional<std::vector<Element>> Children(std::span<const uint8_t> bytes, uint64_t base,
                                             const Element& parent);

}  // namespace quodex::cli::inline media::ebml
