#include "media/fmp4_writer.h"

#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/av_library.h"
#include "media/aac_encoder.h"
#include "h264.h"

namespace quodex::cli {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
constexpr int kIoBufferBytes = 64 * 1024;

void Check(int code, const char* what) {
  if (code < 0) {
    throw std::runtime_error(std::string("media segment: ") + what + ": " + AvErrorText(code));
  }
}

// Passes on only the top-level boxes of the part asked for: the muxer always
// writes ftyp and moov first, and an index after the last fragment.
class BoxFilter {
 public:
  BoxFilter(Fmp4Writer::Part part, ByteSink out) : part_(part), out_(std::move(out)) {}

  bool Feed(const uint8_t* data, size_t size) {
    while (size > 0 && alive_) {
      if (remaining_ == 0) {
        const size_t take = std::min(size, header_.size() - header_used_);
        std::memcpy(header_.data() + header_used_, data, take);
        header_used_ += take;
        data += take;
        size -= take;
        if (header_used_ == header_.size()) {
          StartBox();
        }
        continue;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(size, remaining_));
      Pass(data, take);
      remaining_ -= take;
      data += take;
      size -= take;
    }
    return alive_;
  }

  bool alive() const { return alive_; }

 private:
  void StartBox() {
    header_used_ = 0;
    const uint64_t size = (uint64_t{header_[0]} << 24) | (uint64_t{header_[1]} << 16) |
                          (uint64_t{header_[2]} << 8) | header_[3];
    const std::string type(reinterpret_cast<const char*>(&header_[4]), 4);
    const bool init = type == "ftyp" || type == "moov";
    keep_ = part_ == Fmp4Writer::Part::kInit ? init : (type == "moof" || type == "mdat");
    // 64-bit sizes do not occur in boxes this small; a box is never below 8.
    remaining_ = size < header_.size() ? 0 : size - header_.size();
    Pass(header_.data(), header_.size());
  }

  void Pass(const uint8_t* data, size_t size) {
    if (keep_ && alive_) {
      alive_ = out_(reinterpret_cast<const char*>(data), size);
    }
  }

  Fmp4Writer::Part part_;
  ByteSink out_;
  std::array<uint8_t, 8> header_{};
  size_t header_used_ = 0;
  uint64_t remaining_ = 0;
  bool keep_ = false;
  bool alive_ = true;
};

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int WritePacket(void* opaque, const uint8_t* data, int size) {
#else
int WritePacket(void* opaque, uint8_t* data, int size) {
#endif
  auto* filter = static_cast<BoxFilter*>(opaque);
  return filter->Feed(data, static_cast<size_t>(size)) ? size : AVERROR(EPIPE);
}

struct HeldVideo {
  uint64_t pts = 0;
  std::vector<uint8_t> data;
  bool key = false;
};

}  // namespace

struct Fmp4Writer::State {
  BoxFilter filter;
  uint64_t origin = 0;
  AVFormatContext* context = nullptr;
  AVIOContext* io = nullptr;
  AVStream* video = nullptr;
  AVStream* audio = nullptr;
  std::unique_ptr<AacEncoder> encoder;
  std::optional<HeldVideo> held;
  int64_t last_duration = 40000;
  bool started_video = false;

  State(Part part, ByteSink out) : filter(part, std::move(out)) {}

  ~State() {
    if (io != nullptr) {
      AvUtil().av_freep(&io->buffer);
      AvFormat().avio_context_free(&io);
    }
    AvFormat().avformat_free_context(context);
  }

  void AddVideo(const StreamFacts& scan) {
    video = AvFormat().avformat_new_stream(context, nullptr);
    AVCodecParameters* par = video->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->width = scan.width;
    par->height = scan.height;
    const std::vector<uint8_t> sets = h264::ParameterSets(scan.first_key_frame);
    par->extradata =
        static_cast<uint8_t*>(AvUtil().av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(par->extradata, sets.data(), sets.size());
    par->extradata_size = static_cast<int>(sets.size());
    video->time_base = kMicroseconds;
  }

  void AddAudio(const StreamFacts& scan) {
    encoder = std::make_unique<AacEncoder>(scan.wave.format, true, "media segment");
    audio = AvFormat().avformat_new_stream(context, nullptr);
    encoder->CopyParameters(audio->codecpar);
    audio->time_base = encoder->TimeBase();
  }

  void Open(const StreamFacts& scan) {
    Check(AvFormat().avformat_alloc_output_context2(&context, nullptr, "mp4", nullptr),
          "no mp4 muxer");
    AddVideo(scan);
    if (scan.audio) {
      AddAudio(scan);
    }
    auto* buffer = static_cast<unsigned char*>(AvUtil().av_malloc(kIoBufferBytes));
    io = AvFormat().avio_alloc_context(buffer, kIoBufferBytes, 1, &filter, nullptr, WritePacket,
                                       nullptr);
    context->pb = io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    AvUtil().av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    const int result = AvFormat().avformat_write_header(context, &options);
    AvUtil().av_dict_free(&options);
    Check(result, "cannot start");
  }

  void WriteVideo(const HeldVideo& frame, int64_t duration) {
    AVPacket* packet = AvCodec().av_packet_alloc();
    Check(AvCodec().av_new_packet(packet, static_cast<int>(frame.data.size())), "out of memory");
    std::memcpy(packet->data, frame.data.data(), frame.data.size());
    packet->pts = packet->dts = static_cast<int64_t>(frame.pts - origin);
    packet->duration = duration;
    packet->flags = frame.key ? AV_PKT_FLAG_KEY : 0;
    packet->stream_index = video->index;
    AvCodec().av_packet_rescale_ts(packet, kMicroseconds, video->time_base);
    const int result = AvFormat().av_interleaved_write_frame(context, packet);
    AvCodec().av_packet_free(&packet);
    if (filter.alive()) {
      Check(result, "cannot write a frame");
    }
  }

  void WriteAudio(AVPacket* packet) {
    // The encoder's priming makes the first packet start before the video;
    // it is moved to the start rather than written at a negative time.
    if (packet->pts < 0) {
      packet->dts = packet->pts = 0;
    }
    packet->stream_index = audio->index;
    AvCodec().av_packet_rescale_ts(packet, encoder->TimeBase(), audio->time_base);
    const int result = AvFormat().av_interleaved_write_frame(context, packet);
    if (filter.alive()) {
      Check(result, "cannot write audio");
    }
  }
};

Fmp4Writer::Fmp4Writer(const StreamFacts& scan, Part part, uint64_t origin_pts, ByteSink out)
    : state_(std::make_unique<State>(part, std::move(out))) {
  AvUtil().av_log_set_level(AV_LOG_ERROR);
  state_->origin = origin_pts;
  state_->Open(scan);
  AvFormat().avio_flush(state_->io);
}

Fmp4Writer::~Fmp4Writer() = default;

bool Fmp4Writer::Video(uint64_t pts, std::span<const uint8_t> data, bool key) {
  State& s = *state_;
  if (!s.started_video && !key) {
    return s.filter.alive();
  }
  s.started_video = true;
  if (s.held && s.filter.alive()) {
    s.last_duration = static_cast<int64_t>(pts - s.held->pts);
    s.WriteVideo(*s.held, s.last_duration);
  }
  s.held = HeldVideo{pts, {data.begin(), data.end()}, key};
  return s.filter.alive();
}

bool Fmp4Writer::Audio(uint64_t pts, std::span<const uint8_t> pcm) {
  State& s = *state_;
  if (s.encoder && s.started_video && pts >= s.origin && s.filter.alive()) {
    s.encoder->Add(static_cast<int64_t>(pts - s.origin), pcm,
                   [&s](AVPacket* packet) { s.WriteAudio(packet); });
  }
  return s.filter.alive();
}

bool Fmp4Writer::Finish() {
  State& s = *state_;
  if (!s.filter.alive()) {
    return false;
  }
  if (s.encoder && s.started_video) {
    s.encoder->Finish([&s](AVPacket* packet) { s.WriteAudio(packet); });
  }
  if (s.held) {
    s.WriteVideo(*s.held, s.last_duration);
    s.held.reset();
  }
  Check(AvFormat().av_write_trailer(s.context), "cannot finish");
  AvFormat().avio_flush(s.io);
  return s.filter.alive();
}

}  // namespace quodex::cli
