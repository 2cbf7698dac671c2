// Where libavformat's Matroska muxer puts every cluster, block and cue,
// foreseen from the packets' times and sizes alone, and the header as its
// trailer completes it. A dry run laid out this way hands no packet to the
// muxer, whose copy and allocations for each cost more than reading the
// sizes. It follows the muxer's interleaving, its cluster rules and its
// element sizes for video and PCM audio without CRC-32 elements, and
// declines anything else; the real run checks every byte of the header it
// foresaw, so a wrong foresight costs time, never a wrong file.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace quodex::cli::inline media {

// A packet as the muxer is handed it, times in its stream's time base.
struct LaidPacket {
  size_t stream = 0;
  int64_t ts = 0;
  int64_t duration = 0;
  uint64_t size = 0;
  bool key = false;
};

class MatroskaLayout {
 public:
  // video: whether each stream is video (else audio); tick_us: the streams'
  // time base in microseconds (1000: milliseconds); body_at: where the
  // header ends and the first cluster starts.
  MatroskaLayout(std::vector<bool> video, int64_t tick_us, uint64_t body_at);
  void Add(const LaidPacket& packet);
  // After the last packet: the header as the trailer leaves it, and the
  // file's size; none when the packets or the header hold what this does
  // not foresee.
  std::optional<uint64_t> Complete(std::vector<uint8_t>& head);

 private:
  struct CuePoint {
    int64_t ts;
    size_t stream;
    uint64_t cluster;   // from the segment's data
    uint64_t relative;  // in the cluster's data
  };
  void Interleave(bool flush);
  void Mux(const LaidPacket& packet);
  void Put(const LaidPacket& packet);
  void PutHeldAudio();
  void EndCluster();
  uint64_t CuesSize(uint64_t segment_at) const;

  std::vector<bool> video_;
  int64_t tick_us_;
  bool declined_ = false;
  std::deque<LaidPacket> queue_;  // by time, then stream, as interleaved
  std::vector<size_t> queued_;    // of each stream
  std::vector<int64_t> last_ts_;  // of each stream, as added
  std::optional<LaidPacket> audio_held_;
  uint64_t end_;  // of what is written so far
  bool in_cluster_ = false;
  uint64_t cluster_at_ = 0;
  uint64_t cluster_bytes_ = 0;
  int64_t cluster_ts_ = 0;
  std::vector<CuePoint> cues_;
  int64_t duration_ = 0;
  std::vector<int64_t> track_end_;
};

}  // namespace quodex::cli::inline media
