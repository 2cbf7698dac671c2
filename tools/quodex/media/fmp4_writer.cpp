#include "media/fmp4_writer.h"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "h264.h"
#include "media/aac_encoder.h"
#include "media/av_library.h"
#include "media/h264_stream.h"

namespace quodex::cli::inline media {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
constexpr int kIoBufferBytes = 64 * 1024;

void Check(int code, const char* what) {
  if (code < 0) {
    throw std::runtime_error(std::string("media segment: ") + what + ": " + AvErrorText(code));
  }
}

// libavformat marks what it writes: the header (ftyp and the empty moov),
// each fragment (moof and mdat) from a sync point on, with what follows a
// full buffer unlabelled, and the index after the last fragment as the
// trailer. Only the part asked for is passed on.
struct PartSink {
  Fmp4Writer::Part part;
  ByteSink out;
  bool alive = true;

  bool Take(AVIODataMarkerType type, const uint8_t* data, int size) {
    const bool init = type == AVIO_DATA_MARKER_HEADER;
    const bool wanted =
        part == Fmp4Writer::Part::kInit ? init : !init && type != AVIO_DATA_MARKER_TRAILER;
    if (wanted && alive) {
      alive = out(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    }
    return alive;
  }
};

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int WriteMarked(void* opaque, const uint8_t* data, int size, AVIODataMarkerType type, int64_t) {
#else
int WriteMarked(void* opaque, uint8_t* data, int size, AVIODataMarkerType type, int64_t) {
#endif
  auto* sink = static_cast<PartSink*>(opaque);
  return sink->Take(type, data, size) ? size : AVERROR(EPIPE);
}

}  // namespace

MediaFrame::MediaFrame(const StreamFrame& frame) : pts_(frame.pts) {
  if (frame.IsVideo()) {
    kind_ = Kind::kVideo;
    key_ = h264::IsKeyFrame({frame.data, frame.size});
  } else if (frame.kind == QUODEX_FRAME_AUDIO) {
    kind_ = Kind::kAudio;
  } else {
    return;
  }
  packet_ = AvCodec().av_packet_alloc();
  if (packet_ == nullptr || AvCodec().av_new_packet(packet_, static_cast<int>(frame.size)) < 0) {
    AvCodec().av_packet_free(&packet_);
    throw std::runtime_error("media segment: out of memory");
  }
  if (frame.size > 0) {
    std::memcpy(packet_->data, frame.data, frame.size);
  }
}

MediaFrame::~MediaFrame() {
  if (packet_ != nullptr) {
    AvCodec().av_packet_free(&packet_);
  }
}

MediaFrame::MediaFrame(MediaFrame&& other) noexcept
    : kind_(other.kind_),
      pts_(other.pts_),
      key_(other.key_),
      packet_(std::exchange(other.packet_, nullptr)) {}

MediaFrame& MediaFrame::operator=(MediaFrame&& other) noexcept {
  if (this != &other) {
    std::swap(kind_, other.kind_);
    std::swap(pts_, other.pts_);
    std::swap(key_, other.key_);
    std::swap(packet_, other.packet_);
  }
  return *this;
}

std::span<const uint8_t> MediaFrame::data() const {
  if (packet_ == nullptr) {
    return {};
  }
  return {packet_->data, static_cast<size_t>(packet_->size)};
}

struct Fmp4Writer::State {
  PartSink sink;
  uint64_t origin = 0;
  AVFormatContext* context = nullptr;
  AVIOContext* io = nullptr;
  AVStream* video = nullptr;
  AVStream* audio = nullptr;
  std::unique_ptr<AacEncoder> encoder;
  std::optional<MediaFrame> held;  // waits for its successor's time
  int64_t last_duration = 40000;
  bool started_video = false;

  State(Part part, ByteSink out) : sink{part, std::move(out)} {}

  ~State() {
    if (io != nullptr) {
      AvUtil().av_freep(&io->buffer);
      AvFormat().avio_context_free(&io);
    }
    AvFormat().avformat_free_context(context);
  }

  void AddAudio(const StreamFacts& facts) {
    encoder = std::make_unique<AacEncoder>(facts.wave.format, true, "media segment");
    audio = AvFormat().avformat_new_stream(context, nullptr);
    encoder->CopyParameters(audio->codecpar);
    audio->time_base = encoder->TimeBase();
  }

  void Open(const StreamFacts& facts) {
    Check(AvFormat().avformat_alloc_output_context2(&context, nullptr, "mp4", nullptr),
          "no mp4 muxer");
    video = AddH264Stream(context, facts.first_key_frame, {facts.width, facts.height});
    if (facts.audio) {
      AddAudio(facts);
    }
    auto* buffer = static_cast<unsigned char*>(AvUtil().av_malloc(kIoBufferBytes));
    io = AvFormat().avio_alloc_context(buffer, kIoBufferBytes, 1, &sink, nullptr, nullptr, nullptr);
    io->write_data_type = WriteMarked;
    // A fragment that starts without a key frame is a boundary point; as
    // unlabelled data it is media all the same, without a flush of its own.
    io->ignore_boundary_point = 1;
    context->pb = io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    AvUtil().av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    const int result = AvFormat().avformat_write_header(context, &options);
    AvUtil().av_dict_free(&options);
    Check(result, "cannot start");
  }

  // The muxer takes the packet's buffer over; the frame frees what is left.
  void WriteVideo(MediaFrame frame, int64_t duration) {
    AVPacket* packet = frame.packet_;
    packet->pts = packet->dts = static_cast<int64_t>(frame.pts_ - origin);
    packet->duration = duration;
    packet->flags = frame.key_ ? AV_PKT_FLAG_KEY : 0;
    packet->stream_index = video->index;
    AvCodec().av_packet_rescale_ts(packet, kMicroseconds, video->time_base);
    const int result = AvFormat().av_interleaved_write_frame(context, packet);
    if (sink.alive) {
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
    if (sink.alive) {
      Check(result, "cannot write audio");
    }
  }

  void Video(MediaFrame frame) {
    if (!started_video && !frame.key()) {
      return;
    }
    started_video = true;
    if (held && sink.alive) {
      last_duration = static_cast<int64_t>(frame.pts() - held->pts());
      WriteVideo(std::move(*held), last_duration);
    }
    held = std::move(frame);
  }

  void Audio(const MediaFrame& frame) {
    if (encoder && started_video && frame.pts() >= origin && sink.alive) {
      encoder->Add(static_cast<int64_t>(frame.pts() - origin), frame.data(),
                   [this](AVPacket* packet) { WriteAudio(packet); });
    }
  }
};

Fmp4Writer::Fmp4Writer(const StreamFacts& facts, Part part, uint64_t origin_pts, ByteSink out)
    : state_(std::make_unique<State>(part, std::move(out))) {
  AvUtil().av_log_set_level(AV_LOG_ERROR);
  state_->origin = origin_pts;
  state_->Open(facts);
  AvFormat().avio_flush(state_->io);
}

Fmp4Writer::~Fmp4Writer() = default;

bool Fmp4Writer::Write(MediaFrame frame) {
  State& s = *state_;
  if (frame.kind() == MediaFrame::Kind::kVideo) {
    s.Video(std::move(frame));
  } else if (frame.kind() == MediaFrame::Kind::kAudio) {
    s.Audio(frame);
  }
  return s.sink.alive;
}

bool Fmp4Writer::Finish() {
  State& s = *state_;
  if (!s.sink.alive) {
    return false;
  }
  if (s.encoder && s.started_video) {
    s.encoder->Finish([&s](AVPacket* packet) { s.WriteAudio(packet); });
  }
  if (s.held) {
    s.WriteVideo(std::move(*s.held), s.last_duration);
    s.held.reset();
  }
  Check(AvFormat().av_write_trailer(s.context), "cannot finish");
  AvFormat().avio_flush(s.io);
  return s.sink.alive;
}

}  // namespace quodex::cli::inline media
