/*
 * Works out, from packet sizes and times alone, how the Matroska muxer would lay out its clusters
 * and Cues, then fills the head's reserved places as its trailer would. Add queues packets by
 * time, Interleave releases them to Mux, and Mux and Put add up cluster sizes without any frame
 * data. EndCluster advances end_ past each finished cluster, and the positions in Cues and
 * SeekHead follow from that. Complete comes once, after the last packet, to flush the queue and
 * patch the head. Input outside the rules modelled here sets declined_, and Complete then returns
 * none.
 */
#include "media/mkv_layout.h"

#include "media/ebml.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <span>

namespace quodex::cli::inline media {

namespace {

using namespace ebml;  // the element IDs

// The muxer's defaults for a file it can seek in.
constexpr uint64_t kClusterSizeLimit = 5 * 1024 * 1024;
constexpr int64_t kClusterTimeLimitMs = 5000;
constexpr uint64_t kKeyFrameClusterMin = 4 * 1024;  // a key frame starts a cluster past this
constexpr int64_t kInterleaveDeltaUs = 10000000;
constexpr size_t kDurationTagString = 20;
// 2 bytes of ID and 1 of length, then TagName (2 + 1 + 8) and TagString (2 + 1 + 20): 3 + 11 + 23
// = 37.
constexpr size_t kDurationTagBytes = 37;  // the SimpleTag that holds it
constexpr size_t kDurationBytes = 11;     // Info's Duration: ID, length, 8-byte float

int IdSize(uint32_t id) {
  return id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
}

// A length in its shortest form, all ones being reserved.
int LengthSize(uint64_t length) {
  int bytes = 1;
  // Adding 1 steps past the reserved pattern: 126 fits one byte, while 127 gives 128 >> 7 = 1 and
  // takes two.
  for (uint64_t rest = (length + 1) >> 7; rest != 0; rest >>= 7) {
    ++bytes;
  }
  return bytes;
}

int UintSize(uint64_t value) {
  int bytes = 1;
  while (value >>= 8) {
    ++bytes;
  }
  return bytes;
}

uint64_t UintElementSize(uint32_t id, uint64_t value) {
  return static_cast<uint64_t>(IdSize(id)) + 1 + static_cast<uint64_t>(UintSize(value));
}

uint64_t ElementSize(uint32_t id, uint64_t payload) {
  return static_cast<uint64_t>(IdSize(id) + LengthSize(payload)) + payload;
}

void PutId(std::vector<uint8_t>& out, uint32_t id) {
  for (int i = IdSize(id); i-- > 0;) {
    out.push_back(static_cast<uint8_t>(id >> (8 * i)));
  }
}

// bytes 0: the shortest form.
void PutLength(std::vector<uint8_t>& out, uint64_t length, int bytes = 0) {
  bytes = bytes == 0 ? LengthSize(length) : bytes;
  // The marker bit sits just above the 7 value bits per byte: length 34 in one byte becomes 0xA2,
  // and an 8-byte form starts with 0x01.
  const uint64_t coded = length | uint64_t{1} << (7 * bytes);
  for (int i = bytes; i-- > 0;) {
    out.push_back(static_cast<uint8_t>(coded >> (8 * i)));
  }
}

void PutUint(std::vector<uint8_t>& out, uint32_t id, uint64_t value) {
  PutId(out, id);
  const int bytes = UintSize(value);
  PutLength(out, static_cast<uint64_t>(bytes));
  for (int i = bytes; i-- > 0;) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

// A Void of exactly size bytes, as the muxer fills what it reserved.
void PutVoid(std::vector<uint8_t>& out, uint64_t size) {
  PutId(out, kVoid);
  // Needs size >= 2, for the ID and a one-byte length. From 10 on the length takes 8 bytes, so the
  // overhead is 9, and size 10 leaves one zero byte of content.
  if (size < 10) {
    PutLength(out, size - 2);
    out.insert(out.end(), size - 2, 0);
  } else {
    PutLength(out, size - 9, 8);
    out.insert(out.end(), size - 9, 0);
  }
}

// The element at at, within limit; one of unknown size runs to limit.
std::optional<Element> ElementAt(std::span<const uint8_t> bytes, size_t at, size_t limit) {
  if (at >= limit) {
    return std::nullopt;
  }
  std::optional<Element> element = HeaderAt(bytes.subspan(at, limit - at), at);
  if (!element) {
    return std::nullopt;
  }
  if (element->unknown) {
    element->size = limit - element->data;
  } else if (element->size > limit - element->data) {
    return std::nullopt;
  }
  return element;
}

std::optional<uint64_t> UintOf(std::span<const uint8_t> bytes, const Element& element) {
  if (element.size > 8) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (size_t i = element.data; i < element.End(); ++i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

void Overwrite(std::vector<uint8_t>& head, size_t at, const std::vector<uint8_t>& with) {
  std::copy(with.begin(), with.end(), head.begin() + static_cast<ptrdiff_t>(at));
}

// The DURATION tag the trailer puts over a track's placeholder.
std::vector<uint8_t> DurationTag(int64_t ticks_ms) {
  const double seconds = static_cast<double>(ticks_ms) * (1.0 / 1000);
  char printed[64] = {};
  // 83456 ms prints as 00:01:23.456000000, 18 characters, which leaves two zero bytes in the
  // 20-byte field.
  std::snprintf(printed, sizeof printed, "%02d:%02d:%012.9f", static_cast<int>(seconds) / 3600,
                (static_cast<int>(seconds) / 60) % 60, std::fmod(seconds, 60));
  // Cut as the muxer's own 20-byte buffer cuts it, and padded with zeros.
  char text[kDurationTagString] = {};
  std::memcpy(text, printed, std::min(std::strlen(printed), kDurationTagString - 1));
  std::vector<uint8_t> payload;
  PutId(payload, kTagName);
  PutLength(payload, 8);
  payload.insert(payload.end(), {'D', 'U', 'R', 'A', 'T', 'I', 'O', 'N'});
  PutId(payload, kTagString);
  PutLength(payload, kDurationTagString);
  payload.insert(payload.end(), text, text + kDurationTagString);
  std::vector<uint8_t> tag;
  PutId(tag, kSimpleTag);
  PutLength(tag, payload.size());
  tag.insert(tag.end(), payload.begin(), payload.end());
  return tag;
}

// Info's Duration, as a float of milliseconds.
std::vector<uint8_t> DurationElement(int64_t ms) {
  // memcpy takes the double's bits as they are, to be stored high byte first. The result is
  // kDurationBytes long, the size of the Void that DurationAt looks for.
  std::vector<uint8_t> duration;
  PutId(duration, kDuration);
  PutLength(duration, 8);
  uint64_t bits = 0;
  const double value = static_cast<double>(ms);
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 8; i-- > 0;) {
    duration.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  return duration;
}

// What the header holds: the space kept for the SeekHead, then the level-1
// elements the SeekHead will point at, with their places in the segment.
struct HeadParts {
  Element segment;
  Element kept;
  Element info;
  std::optional<Element> tracks;
  std::optional<Element> tags;
  std::vector<std::pair<uint32_t, uint64_t>> entries;
};

// Accepts just the head shapes that Complete can patch: an EBML header, then a Segment with one
// Void ahead of the listed elements, Info among them. Another element, a second Void or a child of
// unknown size gives none.
std::optional<HeadParts> PartsOf(std::span<const uint8_t> bytes) {
  const std::optional<Element> header = ElementAt(bytes, 0, bytes.size());
  if (!header || header->id != kHeader || header->unknown) {
    return std::nullopt;
  }
  const std::optional<Element> segment = ElementAt(bytes, header->End(), bytes.size());
  // An 8-byte length field lets Complete write the final size over it without moving anything.
  if (!segment || segment->id != kSegment || segment->length_bytes != 8) {
    return std::nullopt;
  }
  std::optional<Element> kept;
  std::optional<Element> info;
  HeadParts parts;
  for (size_t at = segment->data; at < bytes.size();) {
    const std::optional<Element> element = ElementAt(bytes, at, bytes.size());
    if (!element || element->unknown) {
      return std::nullopt;
    }
    const uint32_t id = element->id;
    if (id == kVoid && !kept && parts.entries.empty()) {
      kept = element;
    } else if (id == kInfo || id == kTracks || id == kChapters || id == kTags ||
               id == kAttachments) {
      parts.entries.emplace_back(id, at - segment->data);
      if (id == kInfo) {
        info = element;
      } else if (id == kTracks) {
        parts.tracks = element;
      } else if (id == kTags) {
        parts.tags = element;
      }
    } else {
      return std::nullopt;
    }
    at = element->End();
  }
  if (!kept || !info) {
    return std::nullopt;
  }
  parts.segment = *segment;
  parts.kept = *kept;
  parts.info = *info;
  return parts;
}

// Where Info keeps the Duration's place.
std::optional<size_t> DurationAt(std::span<const uint8_t> bytes, const Element& info) {
  const std::optional<std::vector<Element>> children = Children(bytes, 0, info);
  for (const Element& child : children.value_or(std::vector<Element>{})) {
    if (child.id == kVoid && child.End() - child.at == kDurationBytes) {
      return child.at;
    }
  }
  return std::nullopt;
}

// Each track's number by its UID.
std::optional<std::map<uint64_t, uint64_t>> TrackNumbers(std::span<const uint8_t> bytes,
                                                         const std::optional<Element>& tracks) {
  // A head without Tracks gives an empty map. An entry that cannot be read, or lacks a number or
  // UID, is left out, and DurationPlaces fails if a tag needs it.
  std::map<uint64_t, uint64_t> numbers;
  if (!tracks) {
    return numbers;
  }
  const std::optional<std::vector<Element>> entries = Children(bytes, 0, *tracks);
  if (!entries) {
    return std::nullopt;
  }
  for (const Element& entry : *entries) {
    const std::optional<std::vector<Element>> fields = Children(bytes, 0, entry);
    if (entry.id != kTrackEntry || !fields) {
      continue;
    }
    std::optional<uint64_t> number;
    std::optional<uint64_t> uid;
    for (const Element& field : *fields) {
      if (field.id == kTrackNumber) {
        number = UintOf(bytes, field);
      } else if (field.id == kTrackUid) {
        uid = UintOf(bytes, field);
      }
    }
    if (number && uid) {
      numbers[*uid] = *number;
    }
  }
  return numbers;
}

// The place each track's tag keeps for its DURATION, with the track's
// number; none when a place is not where the trailer would put it.
std::optional<std::vector<std::pair<size_t, uint64_t>>> DurationPlaces(
    std::span<const uint8_t> bytes, const std::optional<Element>& tags,
    const std::map<uint64_t, uint64_t>& numbers) {
  std::vector<std::pair<size_t, uint64_t>> places;
  if (!tags) {
    return places;
  }
  const std::optional<std::vector<Element>> tag_list = Children(bytes, 0, *tags);
  if (!tag_list) {
    return std::nullopt;
  }
  for (const Element& tag : *tag_list) {
    const std::optional<std::vector<Element>> parts = Children(bytes, 0, tag);
    if (tag.id != kTag || !parts) {
      return std::nullopt;
    }
    std::optional<uint64_t> uid;
    std::optional<Element> place;
    for (const Element& part : *parts) {
      if (part.id == kTargets) {
        const std::optional<std::vector<Element>> targets = Children(bytes, 0, part);
        for (const Element& target : targets.value_or(std::vector<Element>{})) {
          uid = target.id == kTagTrackUid ? UintOf(bytes, target) : uid;
        }
      } else if (part.id == kVoid) {
        place = part;
      }
    }
    if (!place) {
      // A tag without a Void keeps no room for a duration and is left alone.
      continue;
    }
    const auto number = uid ? numbers.find(*uid) : numbers.end();
    // With a place of another size DurationTag would not fit exactly, and without a known track
    // there would be no time to print.
    if (place->End() - place->at != kDurationTagBytes || number == numbers.end()) {
      return std::nullopt;
    }
    places.emplace_back(place->at, number->second);
  }
  return places;
}

// The SeekHead the trailer writes into the room kept for it, with the Void
// that fills the rest.
std::optional<std::vector<uint8_t>> SeekHead(
    const std::vector<std::pair<uint32_t, uint64_t>>& entries, size_t room) {
  std::vector<uint8_t> seeks;
  for (const auto& [id, position] : entries) {
    std::vector<uint8_t> seek;
    PutId(seek, kSeekId);
    PutLength(seek, static_cast<uint64_t>(IdSize(id)));
    PutId(seek, id);
    PutUint(seek, kSeekPosition, position);
    PutId(seeks, kSeek);
    // A Seek entry stays far below 127 bytes, at most 7 for the ID and 11 for the position, so one
    // length byte holds it.
    PutLength(seeks, seek.size(), 1);
    seeks.insert(seeks.end(), seek.begin(), seek.end());
  }
  std::vector<uint8_t> seek_head;
  PutId(seek_head, kSeekHead);
  PutLength(seek_head, seeks.size());
  seek_head.insert(seek_head.end(), seeks.begin(), seeks.end());
  // The rest is filled by a Void of at least 2 bytes, so a SeekHead that would leave 0 or 1 bytes
  // is refused too.
  if (seek_head.size() + 2 > room) {
    return std::nullopt;
  }
  PutVoid(seek_head, room - seek_head.size());
  return seek_head;
}

}  // namespace

// Expects one entry in video per stream, true for a video one, and body_at as the position where
// the first cluster starts. last_ts_ starts at the minimum so that a stream's first packet passes
// the order check in Add.
MatroskaLayout::MatroskaLayout(std::vector<bool> video, int64_t tick_us, uint64_t body_at)
    : video_(std::move(video)),
      tick_us_(tick_us),
      queued_(video_.size()),
      last_ts_(video_.size(), std::numeric_limits<int64_t>::min()),
      end_(body_at),
      track_end_(video_.size()) {
  // Its cluster rules are in milliseconds; and it follows one video track.
  declined_ =
      tick_us_ != 1000 || std::count(video_.begin(), video_.end(), true) != 1 || video_.size() > 2;
}

// Takes packets in any mix of streams, but with times that do not fall back within a stream; equal
// times pass. After one refusal the layout stays declined and further packets are ignored.
void MatroskaLayout::Add(const LaidPacket& packet) {
  if (declined_) {
    return;
  }
  // The muxer would shift negative times, guess missing durations, or refuse.
  if (packet.stream >= video_.size() || packet.ts < 0 || packet.duration <= 0 ||
      packet.ts < last_ts_[packet.stream]) {
    declined_ = true;
    return;
  }
  last_ts_[packet.stream] = packet.ts;
  if (video_.size() == 1) {
    Mux(packet);  // a lone stream is not interleaved
    return;
  }
  // After every packet before it or level with it, as libavformat queues.
  auto at = queue_.end();
  // Walking back from the end keeps the queue sorted by time, then by stream: with stream 1 queued
  // at 0 and 21, a packet of stream 0 at 21 goes between them.
  while (at != queue_.begin()) {
    const LaidPacket& before = *(at - 1);
    if (packet.ts > before.ts || (packet.ts == before.ts && packet.stream >= before.stream)) {
      break;
    }
    --at;
  }
  queue_.insert(at, packet);
  ++queued_[packet.stream];
  Interleave(false);
}

void MatroskaLayout::Interleave(bool flush) {
  while (!queue_.empty()) {
    // The front packet may go once each stream has one waiting, since until then an earlier one
    // could still arrive; flush drops that condition at the end.
    bool go = flush || std::all_of(queued_.begin(), queued_.end(), [](size_t n) { return n > 0; });
    if (!go) {
      // A stream long silent does not hold the others back for ever.
      const int64_t top = queue_.front().ts * tick_us_;
      int64_t delta = std::numeric_limits<int64_t>::min();
      for (size_t s = 0; s < queued_.size(); ++s) {
        if (queued_[s] > 0) {
          // How far the newest time of a stream with packets waiting lies past the front one. With
          // the front at 0 ms, a packet at 10001 ms gives 10001000 us and releases it.
          delta = std::max(delta, last_ts_[s] * tick_us_ - top);
        }
      }
      go = delta > kInterleaveDeltaUs;
    }
    if (!go) {
      return;
    }
    const LaidPacket packet = queue_.front();
    queue_.pop_front();
    --queued_[packet.stream];
    Mux(packet);
  }
}

void MatroskaLayout::Mux(const LaidPacket& packet) {
  const bool video = video_[packet.stream];
  if (in_cluster_) {
    const int64_t since = packet.ts - cluster_ts_;
    // Checked before the held audio is put, so that this audio opens the new cluster: with audio
    // held at 980 and a key frame at 1000 ending the old cluster, the new one starts at 980 and
    // the frame lies 20 ms into it.
    if (cluster_bytes_ > kClusterSizeLimit || since > kClusterTimeLimitMs ||
        (video && packet.key && cluster_bytes_ > kKeyFrameClusterMin)) {
      EndCluster();
    }
  }
  // An audio packet waits for the next one, so that a video key frame's
  // cluster holds the audio of its time.
  PutHeldAudio();
  if (!video) {
    if (packet.size > 0) {
      audio_held_ = packet;
    }
  } else {
    Put(packet);
  }
}

void MatroskaLayout::PutHeldAudio() {
  if (audio_held_) {
    const LaidPacket held = *audio_held_;
    audio_held_.reset();
    Put(held);
  }
}

void MatroskaLayout::Put(const LaidPacket& packet) {
  if (in_cluster_) {
    const int64_t relative = packet.ts - cluster_ts_;
    // A block's time is a signed 16-bit offset from its cluster's: 32767 fits, 32768 starts a new
    // cluster.
    if (relative != static_cast<int16_t>(relative)) {
      EndCluster();
    }
  }
  if (!in_cluster_) {
    in_cluster_ = true;
    cluster_at_ = end_;
    cluster_ts_ = std::max<int64_t>(0, packet.ts);
    cluster_bytes_ = UintElementSize(kClusterTimestamp, static_cast<uint64_t>(cluster_ts_));
  }
  // Taken before the block is added, this is where it starts in the cluster's content: 3 for the
  // first block at time 0, after a 3-byte Timestamp.
  const uint64_t relative = cluster_bytes_;
  // SimpleBlock: track number, 16-bit time, flags, then the frame.
  const uint64_t block = packet.size + 4;
  // The leading 1 is the SimpleBlock's ID. A 1000-byte frame makes a block of 1004 whose length
  // takes 2 bytes, so the cluster grows by 1007.
  cluster_bytes_ += 1 + static_cast<uint64_t>(LengthSize(block)) + block;
  if (packet.key && video_[packet.stream]) {
    cues_.push_back({packet.ts, packet.stream, cluster_at_, relative});
  }
  duration_ = std::max(duration_, packet.ts + packet.duration);
  track_end_[packet.stream] = std::max(track_end_[packet.stream], packet.ts + packet.duration);
}

void MatroskaLayout::EndCluster() {
  // 4 bytes of cluster ID, the length, then the content: 5000 bytes of content move end_ by 5006.
  end_ += 4 + static_cast<uint64_t>(LengthSize(cluster_bytes_)) + cluster_bytes_;
  in_cluster_ = false;
}

// Gives the size of the content of Cues, without its own header. Neighbouring cues of equal time
// share one CuePoint, in which each stream counts once, by its first cue.
uint64_t MatroskaLayout::CuesSize(uint64_t segment_at) const {
  uint64_t total = 0;
  for (size_t i = 0; i < cues_.size();) {
    const int64_t ts = cues_[i].ts;
    uint64_t point = UintElementSize(kCueTime, static_cast<uint64_t>(ts));
    std::vector<bool> cued(video_.size());
    for (; i < cues_.size() && cues_[i].ts == ts; ++i) {
      const CuePoint& cue = cues_[i];
      if (cued[cue.stream]) {
        continue;
      }
      cued[cue.stream] = true;
      const uint64_t positions = UintElementSize(kCueTrack, cue.stream + 1) +
                                 UintElementSize(kCueClusterPosition, cue.cluster - segment_at) +
                                 UintElementSize(kCueRelativePosition, cue.relative);
      point += static_cast<uint64_t>(IdSize(kCueTrackPositions)) + 1 + positions;
    }
    total += ElementSize(kCuePoint, point);
  }
  return total;
}

std::optional<uint64_t> MatroskaLayout::Complete(std::vector<uint8_t>& head) {
  // The order matters: the flush can leave an audio packet held, putting it can open a cluster,
  // and that cluster has to be counted before end_ is used.
  Interleave(true);
  PutHeldAudio();
  if (in_cluster_) {
    EndCluster();
  }
  if (declined_) {
    return std::nullopt;
  }
  const std::span<const uint8_t> bytes(head);
  std::optional<HeadParts> parts = PartsOf(bytes);
  if (!parts) {
    return std::nullopt;
  }
  const uint64_t base = parts->segment.data;
  const std::optional<size_t> duration_at = DurationAt(bytes, parts->info);
  const std::optional<std::map<uint64_t, uint64_t>> numbers = TrackNumbers(bytes, parts->tracks);
  const std::optional<std::vector<std::pair<size_t, uint64_t>>> duration_places =
      numbers ? DurationPlaces(bytes, parts->tags, *numbers) : std::nullopt;
  if (!duration_at || !duration_places) {
    return std::nullopt;
  }
  std::vector<std::pair<size_t, std::vector<uint8_t>>> duration_tags;
  for (const auto& [at, number] : *duration_places) {
    if (number == 0 || number > track_end_.size()) {
      return std::nullopt;
    }
    duration_tags.emplace_back(at, DurationTag(track_end_[number - 1]));
  }
  // The Cues follow the last cluster.
  if (!cues_.empty()) {
    // Has to come before SeekHead is built, as this adds an entry to it, and before the segment
    // size is computed, as end_ grows by the Cues.
    parts->entries.emplace_back(kCues, end_ - base);
    end_ += ElementSize(kCues, CuesSize(base));
  }
  const std::optional<std::vector<uint8_t>> seek_head =
      SeekHead(parts->entries, parts->kept.End() - parts->kept.at);
  if (!seek_head) {
    return std::nullopt;
  }
  // Each refusal above leaves head untouched. From here each patch is as long as the bytes it
  // replaces, so no position moves; the size field is the 8 bytes before base.
  std::vector<uint8_t> segment_size;
  PutLength(segment_size, end_ - base, 8);
  Overwrite(head, base - 8, segment_size);
  Overwrite(head, parts->kept.at, *seek_head);
  Overwrite(head, *duration_at, DurationElement(duration_));
  for (const auto& [at, tag] : duration_tags) {
    Overwrite(head, at, tag);
  }
  return end_;
}

}  // namespace quodex::cli::inline media
