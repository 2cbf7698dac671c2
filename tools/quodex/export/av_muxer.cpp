#include "export/av_muxer.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "export/aac_encoder.h"
#include "h264.h"

namespace quodex::cli {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// Frames held back while waiting to learn whether the recording has audio.
constexpr size_t kMaxHeldVideoFrames = 50;

struct HeldFrame {
  bool video = true;
  uint64_t pts = 0;
  std::vector<uint8_t> data;
  bool key = false;
};

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void Check(int code, const std::string& path, const char* what) {
  if (code < 0) {
    throw std::runtime_error(path + ": " + what + ": " + AvError(code));
  }
}

struct Picture {
  int width = 0;
  int height = 0;
};

// The picture size from the key frame's parameter sets.
Picture PictureSize(std::span<const uint8_t> key_frame) {
  std::vector<uint8_t> padded(key_frame.begin(), key_frame.end());
  padded.resize(key_frame.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(nullptr);
  uint8_t* out = nullptr;
  int out_size = 0;
  av_parser_parse2(parser, context, &out, &out_size, padded.data(),
                   static_cast<int>(key_frame.size()), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  av_parser_parse2(parser, context, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  const Picture picture{parser->width, parser->height};
  av_parser_close(parser);
  avcodec_free_context(&context);
  return picture;
}

}  // namespace

struct AvMuxer::State {
  MuxSettings settings;
  AVFormatContext* context = nullptr;
  AVStream* video = nullptr;
  AVStream* audio = nullptr;
  std::unique_ptr<AacEncoder> encoder;  // with --audio aac
  std::deque<HeldFrame> held;
  bool saw_audio = false;
  bool opened = false;
  std::optional<HeldFrame> last_video;  // waits for its successor's time
  int64_t last_video_duration = 40000;

  void AddVideoStream(std::span<const uint8_t> key_frame) {
    video = avformat_new_stream(context, nullptr);
    AVCodecParameters* par = video->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    const Picture picture = PictureSize(key_frame);
    par->width = picture.width;
    par->height = picture.height;
    const std::vector<uint8_t> sets = h264::ParameterSets(key_frame);
    par->extradata = static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(sets.begin(), sets.end(), par->extradata);
    par->extradata_size = static_cast<int>(sets.size());
    video->time_base = kMicroseconds;
  }

  void MakeEncoder() {
    const AVOutputFormat* format = av_guess_format(settings.format.c_str(), nullptr, nullptr);
    const bool global_header = format != nullptr && (format->flags & AVFMT_GLOBALHEADER) != 0;
    encoder = std::make_unique<AacEncoder>(settings.wave.format, global_header, settings.path);
  }

  void AddAudioStream() {
    audio = avformat_new_stream(context, nullptr);
    if (encoder) {
      encoder->CopyParameters(audio->codecpar);
      audio->time_base = encoder->TimeBase();
      return;
    }
    const WaveFormat& wave = settings.wave.format;
    AVCodecParameters* par = audio->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_PCM_S16LE;
    par->sample_rate = static_cast<int>(uint32_t{wave.nSamplesPerSec});
    av_channel_layout_default(&par->ch_layout, wave.nChannels);
    par->bits_per_coded_sample = wave.wBitsPerSample;
    par->block_align = wave.nBlockAlign;
    audio->time_base = AVRational{1, par->sample_rate};
  }

  void Open() {
    const std::string& path = settings.path;
    Check(avformat_alloc_output_context2(&context, nullptr, settings.format.c_str(), path.c_str()),
          path, "cannot make the container");
    AddVideoStream(held.front().data);
    if (settings.audio != AudioMode::kNone && saw_audio) {
      AddAudioStream();
    }
    Check(avio_open(&context->pb, path.c_str(), AVIO_FLAG_WRITE), path, "cannot be written");
    Check(avformat_write_header(context, nullptr), path, "cannot write the header");
    opened = true;
    for (HeldFrame& frame : held) {
      Accept(std::move(frame));
    }
    held.clear();
  }

  void Accept(HeldFrame frame) {
    if (!frame.video) {
      if (encoder && audio != nullptr) {
        encoder->Add(static_cast<int64_t>(frame.pts - settings.origin_pts), frame.data,
                     [this](AVPacket* packet) { WriteEncoded(packet); });
      } else if (audio != nullptr) {
        Write(audio, frame, AudioDuration(frame));
      }
      return;
    }
    if (last_video) {
      last_video_duration = static_cast<int64_t>(frame.pts - last_video->pts);
      Write(video, *last_video, last_video_duration);
    }
    last_video = std::move(frame);
  }

  int64_t AudioDuration(const HeldFrame& frame) const {
    const WaveFormat& wave = settings.wave.format;
    const uint64_t bytes_per_second = uint32_t{wave.nAvgBytesPerSec};
    return bytes_per_second == 0
               ? 0
               : static_cast<int64_t>(frame.data.size() * 1000000 / bytes_per_second);
  }

  void Write(AVStream* stream, const HeldFrame& frame, int64_t duration) {
    AVPacket* packet = av_packet_alloc();
    Check(av_new_packet(packet, static_cast<int>(frame.data.size())), settings.path,
          "out of memory");
    std::copy(frame.data.begin(), frame.data.end(), packet->data);
    packet->pts = packet->dts = static_cast<int64_t>(frame.pts - settings.origin_pts);
    packet->duration = duration;
    packet->flags = frame.key ? AV_PKT_FLAG_KEY : 0;
    packet->stream_index = stream->index;
    av_packet_rescale_ts(packet, kMicroseconds, stream->time_base);
    const int result = av_interleaved_write_frame(context, packet);
    av_packet_free(&packet);
    Check(result, settings.path, "cannot write a frame");
  }

  void WriteEncoded(AVPacket* packet) {
    packet->stream_index = audio->index;
    av_packet_rescale_ts(packet, encoder->TimeBase(), audio->time_base);
    Check(av_interleaved_write_frame(context, packet), settings.path, "cannot write a frame");
  }

  void Hold(HeldFrame frame) {
    if (opened) {
      Accept(std::move(frame));
      return;
    }
    saw_audio = saw_audio || !frame.video;
    held.push_back(std::move(frame));
    size_t videos = 0;
    for (const HeldFrame& h : held) {
      videos += h.video ? 1 : 0;
    }
    if (saw_audio || videos >= kMaxHeldVideoFrames) {
      Open();
    }
  }
};

AvMuxer::AvMuxer(MuxSettings settings) : state_(std::make_unique<State>()) {
  // libav's own informational lines would mix with the tool's on stderr.
  av_log_set_level(AV_LOG_ERROR);
  state_->settings = std::move(settings);
  if (state_->settings.audio == AudioMode::kAac) {
    state_->MakeEncoder();
  }
}

AvMuxer::~AvMuxer() {
  if (state_->context != nullptr) {
    avio_closep(&state_->context->pb);
    avformat_free_context(state_->context);
  }
}

void AvMuxer::Video(uint64_t pts, std::span<const uint8_t> data, bool key) {
  state_->Hold({true, pts, {data.begin(), data.end()}, key});
}

void AvMuxer::Audio(uint64_t pts, std::span<const uint8_t> data) {
  if (state_->settings.audio != AudioMode::kNone && (!state_->held.empty() || state_->opened)) {
    state_->Hold({false, pts, {data.begin(), data.end()}, false});
  }
}

void AvMuxer::Finish() {
  State& s = *state_;
  if (!s.opened && s.held.empty()) {
    throw std::runtime_error(s.settings.path + ": nothing to write: no key frame in the range");
  }
  if (!s.opened) {
    s.Open();
  }
  if (s.encoder && s.audio != nullptr) {
    s.encoder->Finish([&s](AVPacket* packet) { s.WriteEncoded(packet); });
  }
  if (s.last_video) {
    s.Write(s.video, *s.last_video, s.last_video_duration);
    s.last_video.reset();
  }
  Check(av_write_trailer(s.context), s.settings.path, "cannot finish the file");
}

}  // namespace quodex::cli
