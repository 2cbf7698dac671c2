/*
 * Gives each Matroska track exact frame, byte and bit-rate statistics although its tags are
 * written before the first frame. Reserve puts a unique placeholder into each stream's metadata,
 * Count adds up the frames as they pass, and Fill later finds the tags before the first cluster
 * and writes the results over the placeholders. The counts live in one list indexed by stream, so
 * the order is Reserve, the header, Count for the frames, then Fill. Each value takes exactly its
 * placeholder's bytes, so nothing else in the file moves. Without Reserve, Count and Fill do
 * nothing.
 */
#include "media/mkv_statistics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "h264.h"
#include "media/ebml.h"
#include "media/h264_stream.h"
#include "version.h"

namespace quodex::cli::inline media {

namespace {

// Wide enough for any 64-bit count.
constexpr size_t kPlaceholderWidth = 20;

using ebml::Element;
using ebml::HeaderAt;

// The number behind each enumerator becomes part of the placeholder's text.
enum class Counted { kFrames, kBytes, kBitRate };
const std::pair<const char*, Counted> kCountedTags[] = {{"NUMBER_OF_FRAMES", Counted::kFrames},
                                                        {"NUMBER_OF_BYTES", Counted::kBytes},
                                                        {"BPS", Counted::kBitRate}};

// Unique to the stream and the tag, and nothing a real value could be.
std::string Placeholder(size_t stream, Counted tag) {
  // Stream 0's frame count gives "#quodex 0:0 ", 12 characters, which the padding below brings to
  // 20 with eight '#'.
  std::string text =
      "#quodex " + std::to_string(stream) + ":" + std::to_string(static_cast<int>(tag)) + " ";
  text.resize(kPlaceholderWidth, '#');
  return text;
}

// A start code first: the muxer rewrites such a stream's NAL units with
// 4-byte lengths.
bool AnnexB(const AVCodecParameters* par) {
  // The span is empty when the stream has no extradata, and then neither start code matches.
  const std::span<const uint8_t> extra(par->extradata, static_cast<size_t>(par->extradata_size));
  const auto starts = [&extra](std::initializer_list<uint8_t> code) {
    // The size comes first because std::equal reads as many bytes from extra as the code has.
    return extra.size() >= code.size() && std::equal(code.begin(), code.end(), extra.begin());
  };
  return par->codec_id == AV_CODEC_ID_H264 && (starts({0, 0, 1}) || starts({0, 0, 0, 1}));
}

// The children of a master element held in memory from base.
std::vector<Element> TagChildren(std::span<const uint8_t> bytes, uint64_t base,
                                 const Element& parent) {
  std::optional<std::vector<Element>> children = ebml::Children(bytes, base, parent);
  if (!children) {
    throw std::runtime_error("a damaged tag");
  }
  return std::move(*children);
}

// The bytes of a file, or of its start held in memory.
class FileBytes {
 public:
  explicit FileBytes(const std::string& path) : in_(path, std::ios::binary) {}
  explicit FileBytes(std::span<const uint8_t> head) : head_(head), in_memory_(true) {}
  std::vector<uint8_t> Read(uint64_t offset, uint64_t size) {
    // Both ends are clamped, so a read past the head comes back short or empty instead of failing:
    // of a 100-byte head, 12 bytes asked for at 95 give 5.
    if (in_memory_) {
      const std::span<const uint8_t> part =
          head_.subspan(std::min<uint64_t>(offset, head_.size()))
              .first(std::min<uint64_t>(size,
                                        head_.size() - std::min<uint64_t>(offset, head_.size())));
      return {part.begin(), part.end()};
    }
    std::vector<uint8_t> bytes(size);
    // An earlier read that met the end of the file leaves the stream's failure flags set, and the
    // next read would fail with them.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    // Cut to what was really read; callers tell a short read by the size.
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in_.gcount(), 0)));
    return bytes;
  }
  // Twelve bytes hold the longest element header Matroska uses, a 4-byte ID and an 8-byte size.
  std::optional<Element> Header(uint64_t offset) { return HeaderAt(Read(offset, 12), offset); }

 private:
  std::ifstream in_;
  std::span<const uint8_t> head_;
  bool in_memory_ = false;
};

// The level-1 Tags before the first cluster, where libavformat puts them.
std::optional<Element> FindTags(FileBytes& file) {
  const std::optional<Element> ebml = file.Header(0);
  const std::optional<Element> segment = ebml ? file.Header(ebml->End()) : std::nullopt;
  if (!ebml || ebml->id != ebml::kHeader || !segment || segment->id != ebml::kSegment) {
    return std::nullopt;
  }
  // Steps from element to element by their sizes, reading only headers, and gives up at the first
  // cluster so that the search never runs through the footage.
  for (uint64_t at = segment->data; at < segment->End();) {
    const std::optional<Element> element = file.Header(at);
    if (!element || element->id == ebml::kCluster) {
      break;
    }
    if (element->id == ebml::kTags) {
      return element;
    }
    at = element->End();
  }
  return std::nullopt;
}

// Writes over each placeholder in the tags its value; how many it found.
size_t Replace(std::vector<uint8_t>& bytes, uint64_t base, const Element& parent,
               const std::map<std::string, std::string>& values) {
  size_t replaced = 0;
  for (const Element& child : TagChildren(bytes, base, parent)) {
    // Tags nest, so these two are searched in turn, and what was replaced inside them adds to the
    // count.
    if (child.id == ebml::kTag || child.id == ebml::kSimpleTag) {
      replaced += Replace(bytes, base, child, values);
    } else if (child.id == ebml::kTagString && child.size == kPlaceholderWidth) {
      // Elements carry offsets in the file, while bytes starts at base, hence the subtraction.
      auto* at = bytes.data() + (child.data - base);
      const auto value = values.find(std::string(at, at + kPlaceholderWidth));
      if (value != values.end()) {
        // The value "1500" becomes four digits and sixteen zero bytes. The element keeps its size,
        // so no size field or offset around it has to change. The longest 64-bit count has 20
        // digits and just fits.
        std::fill_n(std::copy(value->second.begin(), value->second.end(), at),
                    kPlaceholderWidth - value->second.size(), 0);
        ++replaced;
      }
    }
  }
  return replaced;
}

// The file's tags with values over their placeholders, and where they go.
std::pair<uint64_t, std::vector<uint8_t>> Filled(FileBytes& bytes,
                                                 const std::map<std::string, std::string>& values,
                                                 const std::string& name) {
  const std::string failure = name + ": the tracks' statistics could not be written";
  const std::optional<Element> tags = FindTags(bytes);
  if (!tags) {
    throw std::runtime_error(failure);
  }
  std::vector<uint8_t> data = bytes.Read(tags->data, tags->size);
  size_t replaced = 0;
  try {
    // A short read counts as nothing replaced, since the children's offsets could then point past
    // the data.
    replaced = data.size() == tags->size ? Replace(data, tags->data, *tags, values) : 0;
  } catch (const std::runtime_error&) {
    // As good as not found.
  }
  // Each placeholder has to be found: two tracks make six values, and a count other than six
  // throws before anything is written back.
  if (replaced != values.size()) {
    throw std::runtime_error(failure);
  }
  // The CRC-32 libavformat puts first covers all that follows it.
  const std::optional<Element> first = HeaderAt(data, tags->data);
  // This has to come after the replacement, as the checksum covers the new values. It is taken
  // over what follows the checksum's own four bytes, and stored with its lowest byte first.
  if (first && first->id == ebml::kCrc32 && first->size == 4) {
    const size_t crc_at = static_cast<size_t>(first->data - tags->data);
    const uint32_t crc = Crc32(std::span<const uint8_t>(data).subspan(crc_at + 4));
    for (size_t i = 0; i < 4; ++i) {
      data[crc_at + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
  }
  return {tags->data, data};
}

}  // namespace

// Adds one track per stream in the streams' order, which lets Count and Values use the stream's
// index. av_dict_set copies its strings, so the temporary texts may go at once.
void MkvStatistics::Reserve(AVFormatContext* context, const std::string& date) {
  const std::string app = std::string("quodex ") + kToolVersion;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    AVStream* stream = context->streams[i];
    tracks_.push_back({AnnexB(stream->codecpar)});
    AVDictionary** tags = &stream->metadata;
    for (const auto& [name, counted] : kCountedTags) {
      AvUtil().av_dict_set(tags, name, Placeholder(i, counted).c_str(), 0);
    }
    AvUtil().av_dict_set(tags, "_STATISTICS_WRITING_APP", app.c_str(), 0);
    AvUtil().av_dict_set(tags, "_STATISTICS_WRITING_DATE_UTC", date.c_str(), 0);
    AvUtil().av_dict_set(tags, "_STATISTICS_TAGS", "BPS DURATION NUMBER_OF_FRAMES NUMBER_OF_BYTES",
                         0);
  }
}

void MkvStatistics::Count(const AVStream* stream, std::span<const uint8_t> data, int64_t end_us) {
  if (tracks_.empty()) {
    return;
  }
  // at() throws for a stream that was not there when Reserve ran.
  Track& track = tracks_.at(static_cast<size_t>(stream->index));
  ++track.frames;
  track.bytes += track.avcc ? LengthPrefixedSize(data) : data.size();
  // Frames may end out of order, so the latest end is kept rather than the last one.
  track.end_us = std::max(track.end_us, end_us);
}

// Reads the file at its temporary path but names the final one in errors. The tags go back at the
// offset they came from, with the same length.
void MkvStatistics::Fill(OutputFile& file) const {
  if (tracks_.empty()) {
    return;
  }
  FileBytes bytes(file.temp_path());
  const auto [at, data] = Filled(bytes, Values(), file.final_path());
  file.WriteAt(at, data);
}

// The head must hold the whole Tags element. If it is cut short, Filled throws, so the copy below
// stays within head.
void MkvStatistics::Fill(std::vector<uint8_t>& head, const std::string& name) const {
  if (tracks_.empty()) {
    return;
  }
  FileBytes bytes(head);
  const auto [at, data] = Filled(bytes, Values(), name);
  std::copy(data.begin(), data.end(), head.begin() + static_cast<ptrdiff_t>(at));
}

// The keys come from the same Placeholder calls as in Reserve, and Replace finds a value only when
// the two texts agree byte for byte.
std::map<std::string, std::string> MkvStatistics::Values() const {
  std::map<std::string, std::string> values;
  for (size_t i = 0; i < tracks_.size(); ++i) {
    const Track& track = tracks_[i];
    // The rate is taken over the time up to the last frame's end, gaps included: 1,000,000 bytes
    // ending at 4,000,000 us give 2,000,000 bits per second. A track without frames gets 0 and no
    // division by zero.
    const double seconds = static_cast<double>(track.end_us) / 1e6;
    const uint64_t bit_rate =
        seconds > 0
            ? static_cast<uint64_t>(std::llround(static_cast<double>(track.bytes) * 8 / seconds))
            : 0;
    values[Placeholder(i, Counted::kFrames)] = std::to_string(track.frames);
    values[Placeholder(i, Counted::kBytes)] = std::to_string(track.bytes);
    values[Placeholder(i, Counted::kBitRate)] = std::to_string(bit_rate);
  }
  return values;
}

}  // namespace quodex::cli::inline media
