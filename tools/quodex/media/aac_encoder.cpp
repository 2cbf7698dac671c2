/*
 * Turns PCM chunks with time stamps into AAC packets. Samples become floats in one queue per
 * channel, and whenever a full encoder frame is queued it is sent to libavcodec and the finished
 * packets go to the caller's sink. Time is counted in samples: the first chunk sets the start, and
 * later frames are stamped by how many samples went before them. Add may be called repeatedly,
 * then Finish once, since the encoder takes no more frames after being flushed.
 */
#include "media/aac_encoder.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "media/av_library.h"

namespace quodex::cli::inline media {

namespace {

constexpr uint16_t kPcmFormatTag = 1;
constexpr int64_t kBitsPerSecondPerChannel = 48000;

void Check(int code, const std::string& path, const char* what) {
  if (code < 0) {
    throw std::runtime_error(path + ": " + what + ": " + AvErrorText(code));
  }
}

// Refusing zero channels and a zero rate here lets the rest rely on queued[0] existing and on a
// valid time base of 1/rate.
void CheckEncodable(const WaveFormat& wave, const std::string& path) {
  const bool pcm =
      wave.wFormatTag == kPcmFormatTag && (wave.wBitsPerSample == 8 || wave.wBitsPerSample == 16);
  if (!pcm || wave.nChannels == 0 || wave.nSamplesPerSec == 0) {
    throw std::runtime_error(
        path + ": --audio aac: the recording's audio (format " + std::to_string(wave.wFormatTag) +
        ", " + std::to_string(wave.wBitsPerSample) + " bits) is not 8- or 16-bit linear PCM");
  }
}

// One sample of 8-bit (unsigned) or 16-bit (signed little-endian) PCM.
float Sample(const uint8_t* at, int bits) {
  // Unsigned 8-bit PCM has its silence at 128: 0 becomes -1.0, 128 becomes 0.0 and 255 about
  // 0.992.
  if (bits == 8) {
    return static_cast<float>(at[0] - 128) / 128.0f;
  }
  // The cast to int16_t restores the sign: bytes 00 80 make 0x8000, which is -32768 and so -1.0.
  const auto value = static_cast<int16_t>(at[0] | (at[1] << 8));
  return static_cast<float>(value) / 32768.0f;
}

}  // namespace

// The channel queues are of equal length, and queued_start is the time of their first sample, so
// queued_start + Queued() is where the audio so far ends. Between calls less than one frame is
// queued.
struct AacEncoder::State {
  std::string path;
  int bits = 16;
  AVCodecContext* context = nullptr;
  std::vector<std::vector<float>> queued;  // per channel
  int64_t queued_start = 0;                // in samples from the origin
  bool started = false;

  int Channels() const { return context->ch_layout.nb_channels; }
  size_t Queued() const { return queued[0].size(); }
  size_t FrameSize() const { return static_cast<size_t>(context->frame_size); }

  void Open(const WaveFormat& wave, bool global_header) {
    const AVCodec* codec = AvCodec().avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) {
      throw std::runtime_error(path + ": --audio aac: libavcodec has no aac encoder");
    }
    context = AvCodec().avcodec_alloc_context3(codec);
    // Planar floats, one plane per channel, which is why the queues are kept per channel as well.
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = static_cast<int>(uint32_t{wave.nSamplesPerSec});
    AvUtil().av_channel_layout_default(&context->ch_layout, wave.nChannels);
    // Scales with the channels: stereo gets 2 * 48000 = 96000 bits per second.
    context->bit_rate = kBitsPerSecondPerChannel * wave.nChannels;
    context->time_base = AVRational{1, context->sample_rate};
    // Puts the decoder's configuration in the context's extradata, from where CopyParameters hands
    // it to the stream, for containers that keep it in their header.
    if (global_header) {
      context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    Check(AvCodec().avcodec_open2(context, codec, nullptr), path,
          "--audio aac: cannot open the encoder");
    queued.assign(static_cast<size_t>(Channels()), {});
  }

  // Splits interleaved samples into the channel queues. Only whole blocks are taken: of 7 bytes of
  // 16-bit stereo, the first 4 are queued.
  void Append(std::span<const uint8_t> pcm) {
    const size_t width = static_cast<size_t>(bits / 8);
    const size_t channels = queued.size();
    for (size_t at = 0; at + width * channels <= pcm.size(); at += width * channels) {
      for (size_t c = 0; c < channels; ++c) {
        queued[c].push_back(Sample(&pcm[at + c * width], bits));
      }
    }
  }

  // Needs less than a full frame queued, or room would be 0 and the loop would not advance.
  // Encoding as it goes keeps a long gap from piling up in memory: with frames of 1024 and 300
  // queued, 2000 samples go in as 724, 1024 and 252, the last staying queued.
  void AppendSilence(int64_t samples, const PacketSink& sink) {
    while (samples > 0) {
      const size_t room = FrameSize() - Queued();
      const size_t n = std::min(room, static_cast<size_t>(samples));
      for (auto& channel : queued) {
        channel.insert(channel.end(), n, 0.0f);
      }
      samples -= static_cast<int64_t>(n);
      EncodeFullFrames(sink);
    }
  }

  void EncodeFullFrames(const PacketSink& sink) {
    while (Queued() >= FrameSize()) {
      EncodeFrame(FrameSize(), sink);
    }
  }

  void EncodeFrame(size_t samples, const PacketSink& sink) {
    AVFrame* frame = AvUtil().av_frame_alloc();
    frame->nb_samples = static_cast<int>(samples);
    frame->format = context->sample_fmt;
    frame->sample_rate = context->sample_rate;
    AvUtil().av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
    int result = AvUtil().av_frame_get_buffer(frame, 0);
    for (size_t c = 0; result >= 0 && c < queued.size(); ++c) {
      std::copy_n(queued[c].begin(), samples, reinterpret_cast<float*>(frame->data[c]));
      queued[c].erase(queued[c].begin(), queued[c].begin() + static_cast<std::ptrdiff_t>(samples));
    }
    // The stamp is the time of the frame's first sample, so it is taken before queued_start moves
    // past the samples just removed.
    frame->pts = queued_start;
    queued_start += static_cast<int64_t>(samples);
    if (result >= 0) {
      result = AvCodec().avcodec_send_frame(context, frame);
    }
    // Freed before the check, which may throw; the encoder holds its own reference to the data it
    // still needs.
    AvUtil().av_frame_free(&frame);
    Check(result, path, "--audio aac: cannot encode");
    Drain(sink);
  }

  void Drain(const PacketSink& sink) {
    AVPacket* packet = AvCodec().av_packet_alloc();
    int result = 0;
    while ((result = AvCodec().avcodec_receive_packet(context, packet)) >= 0) {
      // The packet is reused for the next one, so a sink that keeps the data must take over or add
      // a reference before it returns.
      sink(packet);
      AvCodec().av_packet_unref(packet);
    }
    AvCodec().av_packet_free(&packet);
    // EAGAIN means that the encoder wants more input, and EOF that it is flushed; both are normal
    // ends of the loop.
    if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) {
      Check(result, path, "--audio aac: cannot encode");
    }
  }
};

AacEncoder::AacEncoder(const WaveFormat& wave, bool global_header, const std::string& output)
    : state_(std::make_unique<State>()) {
  CheckEncodable(wave, output);
  state_->path = output;
  state_->bits = wave.wBitsPerSample;
  state_->Open(wave, global_header);
}

AacEncoder::~AacEncoder() {
  AvCodec().avcodec_free_context(&state_->context);
}

void AacEncoder::CopyParameters(AVCodecParameters* parameters) const {
  Check(AvCodec().avcodec_parameters_from_context(parameters, state_->context), state_->path,
        "--audio aac: no stream parameters");
}

AVRational AacEncoder::TimeBase() const {
  return state_->context->time_base;
}

void AacEncoder::Add(int64_t pts_us, std::span<const uint8_t> pcm, const PacketSink& sink) {
  State& s = *state_;
  const int64_t at = AvUtil().av_rescale(pts_us, s.context->sample_rate, 1000000);
  // The first chunk gets no silence before it, however late it is: its own time becomes the start.
  if (!s.started) {
    s.queued_start = at;
    s.started = true;
  }
  const int64_t gap = at - (s.queued_start + static_cast<int64_t>(s.Queued()));
  // Gaps of up to one frame, and overlaps (a negative gap), are ignored, and the chunk is joined
  // straight on. At 48000 Hz a chunk at 1000000 us belongs at sample 48000; if the audio ends at
  // 40000, the gap of 8000 is filled.
  if (gap > static_cast<int64_t>(s.FrameSize())) {
    s.AppendSilence(gap, sink);
  }
  s.Append(pcm);
  s.EncodeFullFrames(sink);
}

void AacEncoder::Finish(const PacketSink& sink) {
  State& s = *state_;
  // The last frame may be shorter than FrameSize(), which libavcodec accepts only at the end of
  // the stream.
  if (s.Queued() > 0) {
    s.EncodeFrame(s.Queued(), sink);
  }
  // A null frame starts the flush, after which Drain collects the packets the encoder was holding
  // back.
  Check(AvCodec().avcodec_send_frame(s.context, nullptr), s.path, "--audio aac: cannot finish");
  s.Drain(sink);
}

}  // namespace quodex::cli::inline media
