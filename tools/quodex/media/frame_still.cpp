/*
 * Decodes the video frames from a key frame's time up to a wanted time, keeps the newest picture,
 * converts it to RGB and packs it as PNG. DecodeStill drives the steps: the reader's frames go
 * into a StillDecoder, whose picture passes through ToRgb and then EncodePng. The decoder has to
 * be fed the end of the input before its picture is asked for, as it may still hold the last one.
 * The picture stays the decoder's, so the decoder must outlive the conversion. A negative libav
 * code handed to Require ends the work with an exception.
 */
#include "media/frame_still.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "media/av_library.h"

namespace quodex::cli::inline media {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// The ffmpeg program's own conversion, so that a still matches the picture
// it gives from an export of the same frame, pixel for pixel.
constexpr const char* kToRgb = "[in]scale=flags=bicubic,format=pix_fmts=rgb24[out]";

// libav's free functions take the address of a pointer and null it; here that is the parameter's
// copy, which is enough because unique_ptr drops its own.
struct AvDeleter {
  void operator()(AVFrame* frame) const { AvUtil().av_frame_free(&frame); }
  void operator()(AVPacket* packet) const { AvCodec().av_packet_free(&packet); }
  void operator()(AVCodecContext* context) const { AvCodec().avcodec_free_context(&context); }
  void operator()(AVFilterGraph* graph) const { AvFilter().avfilter_graph_free(&graph); }
  void operator()(AVFilterInOut* inout) const { AvFilter().avfilter_inout_free(&inout); }
};
template <typename T>
using AvPtr = std::unique_ptr<T, AvDeleter>;

// Zero and positive results pass; a negative one, AVERROR(EAGAIN) and AVERROR_EOF included,
// throws.
void Require(int code, const std::string& what) {
  if (code < 0) {
    throw std::runtime_error(what + ": " + AvErrorText(code));
  }
}

AvPtr<AVFrame> AllocFrame() {
  AvPtr<AVFrame> frame(AvUtil().av_frame_alloc());
  if (!frame) {
    throw std::bad_alloc();
  }
  return frame;
}

// The context comes back unopened but bound to its codec, so that callers can still set thread
// count, size or pixel format before avcodec_open2.
AvPtr<AVCodecContext> Codec(const AVCodec* codec, const char* what) {
  if (codec == nullptr) {
    throw std::runtime_error(std::string("this libavcodec has no ") + what);
  }
  AvPtr<AVCodecContext> context(AvCodec().avcodec_alloc_context3(codec));
  if (!context) {
    throw std::bad_alloc();
  }
  context->time_base = kMicroseconds;
  return context;
}

// Decodes frames one by one and keeps the newest picture.
class StillDecoder {
 public:
  StillDecoder()
      : context_(Codec(AvCodec().avcodec_find_decoder(AV_CODEC_ID_H264), "H.264 decoder")),
        packet_(AvCodec().av_packet_alloc()),
        picture_(AllocFrame()),
        spare_(AllocFrame()) {
    // Frame threading would hold back a picture for each further thread.
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    Require(AvCodec().avcodec_open2(context_.get(), context_->codec, nullptr),
            "cannot start the H.264 decoder");
  }

  // Null data: the end, the decoder gives what it holds.
  void Feed(const StreamFrame* frame) {
    if (frame != nullptr) {
      // The packet is reused, so the previous frame's buffer is let go before a new one is
      // allocated.
      AvCodec().av_packet_unref(packet_.get());
      Require(AvCodec().av_new_packet(packet_.get(), static_cast<int>(frame->size)),
              "out of memory");
      std::copy(frame->data, frame->data + frame->size, packet_->data);
      // The time stamp travels through the decoder with the picture; PictureOf compares it later.
      packet_->pts = packet_->dts = static_cast<int64_t>(frame->pts);
    }
    // A refused packet shows as a missing picture of its time.
    AvCodec().avcodec_send_packet(context_.get(), frame != nullptr ? packet_.get() : nullptr);
    // Pictures are received into spare_, so a failed call leaves the newest one in picture_
    // untouched. Needing more input, the end and a decoding error all end the loop alike.
    while (AvCodec().avcodec_receive_frame(context_.get(), spare_.get()) >= 0) {
      picture_.swap(spare_);
      AvUtil().av_frame_unref(spare_.get());
      has_picture_ = true;
    }
  }

  // The newest picture, if it is the one of this time stamp.
  AVFrame* PictureOf(uint64_t pts) const {
    // picture_ is allocated from the start, so the pointer cannot tell whether anything was
    // decoded.
    if (!has_picture_) {
      return nullptr;
    }
    const int64_t at =
        picture_->pts != AV_NOPTS_VALUE ? picture_->pts : picture_->best_effort_timestamp;
    // An exact match is asked for: if the last frame fed gave no picture, picture_ still holds an
    // earlier one, and null is returned instead.
    return at == static_cast<int64_t>(pts) ? picture_.get() : nullptr;
  }

 private:
  AvPtr<AVCodecContext> context_;
  AvPtr<AVPacket> packet_;
  AvPtr<AVFrame> picture_;
  AvPtr<AVFrame> spare_;
  bool has_picture_ = false;
};

// Builds a graph for this one picture: a buffer source, the kToRgb chain and a buffer sink. The
// result has its own reference and outlives the graph.
AvPtr<AVFrame> ToRgb(AVFrame* picture) {
  AvPtr<AVFilterGraph> graph(AvFilter().avfilter_graph_alloc());
  if (!graph) {
    throw std::bad_alloc();
  }
  graph->nb_threads = 1;
  // An unknown aspect ratio has a numerator of 0 and is taken as square pixels.
  const AVRational sar =
      picture->sample_aspect_ratio.num > 0 ? picture->sample_aspect_ratio : AVRational{1, 1};
  const char* format = AvUtil().av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture->format));
  if (format == nullptr) {
    throw std::runtime_error("the decoder gave a picture of no known pixel format");
  }
  // A 1920 by 1080 picture in yuv420p with square pixels gives
  // video_size=1920x1080:pix_fmt=yuv420p:time_base=1/1000000:pixel_aspect=1/1.
  const std::string args = "video_size=" + std::to_string(picture->width) + "x" +
                           std::to_string(picture->height) + ":pix_fmt=" + format +
                           ":time_base=1/1000000:pixel_aspect=" + std::to_string(sar.num) + "/" +
                           std::to_string(sar.den);
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  const std::string what = "cannot convert the picture to RGB";
  Require(
      AvFilter().avfilter_graph_create_filter(&source, AvFilter().avfilter_get_by_name("buffer"),
                                              "in", args.c_str(), nullptr, graph.get()),
      what);
  Require(
      AvFilter().avfilter_graph_create_filter(&sink, AvFilter().avfilter_get_by_name("buffersink"),
                                              "out", nullptr, nullptr, graph.get()),
      what);
  // The parser's names: its input is fed by the source, its output feeds the sink.
  AvPtr<AVFilterInOut> from_source(AvFilter().avfilter_inout_alloc());
  AvPtr<AVFilterInOut> to_sink(AvFilter().avfilter_inout_alloc());
  if (!from_source || !to_sink) {
    throw std::bad_alloc();
  }
  // avfilter_inout_free frees the name as well, so it must be a copy from libav's allocator, not a
  // literal.
  from_source->name = AvUtil().av_strdup("in");
  from_source->filter_ctx = source;
  to_sink->name = AvUtil().av_strdup("out");
  to_sink->filter_ctx = sink;
  // The parser replaces both pointers with what it left unlinked, so they leave their owners here
  // and are freed by hand below, before Require can throw.
  AVFilterInOut* inputs = to_sink.release();
  AVFilterInOut* outputs = from_source.release();
  const int parsed =
      AvFilter().avfilter_graph_parse_ptr(graph.get(), kToRgb, &inputs, &outputs, nullptr);
  AvFilter().avfilter_inout_free(&inputs);
  AvFilter().avfilter_inout_free(&outputs);
  Require(parsed, what);
  Require(AvFilter().avfilter_graph_config(graph.get(), nullptr), what);
  // With KEEP_REF the graph takes a reference of its own; without it the decoder's picture would
  // be emptied.
  Require(AvFilter().av_buffersrc_add_frame_flags(source, picture, AV_BUFFERSRC_FLAG_KEEP_REF),
          what);
  // A null frame marks the end of the source, so no filter waits for more input.
  Require(AvFilter().av_buffersrc_add_frame_flags(source, nullptr, 0), what);
  AvPtr<AVFrame> rgb = AllocFrame();
  Require(AvFilter().av_buffersink_get_frame(sink, rgb.get()), what);
  return rgb;
}

// Opens an encoder for this one picture, sends it and the end, and joins the packets received.
std::vector<uint8_t> EncodePng(const AVFrame& rgb) {
  AvPtr<AVCodecContext> encoder =
      Codec(AvCodec().avcodec_find_encoder_by_name("png"), "PNG encoder");
  encoder->width = rgb.width;
  encoder->height = rgb.height;
  encoder->pix_fmt = AV_PIX_FMT_RGB24;
  encoder->sample_aspect_ratio = rgb.sample_aspect_ratio;
  const std::string what = "cannot encode the picture as PNG";
  Require(AvCodec().avcodec_open2(encoder.get(), encoder->codec, nullptr), what);
  Require(AvCodec().avcodec_send_frame(encoder.get(), &rgb), what);
  Require(AvCodec().avcodec_send_frame(encoder.get(), nullptr), what);
  AvPtr<AVPacket> packet(AvCodec().av_packet_alloc());
  std::vector<uint8_t> png;
  for (;;) {
    // Once the end has been sent the encoder gives its packets and then AVERROR_EOF, so another
    // negative code is a failure.
    const int received = AvCodec().avcodec_receive_packet(encoder.get(), packet.get());
    if (received == AVERROR_EOF) {
      break;
    }
    Require(received, what);
    png.insert(png.end(), packet->data, packet->data + packet->size);
    AvCodec().av_packet_unref(packet.get());
  }
  if (png.empty()) {
    throw std::runtime_error(what);
  }
  return png;
}

}  // namespace

// With key_pts 1000000, pts 1090000 and frames 40000 apart, the frames at 1000000, 1040000 and
// 1080000 are decoded, the one at 1120000 ends the loop, and the still is that of 1080000.
FrameStill DecodeStill(FragmentReader& reader, uint64_t key_pts, uint64_t pts) {
  AvUtil().av_log_set_level(AV_LOG_ERROR);
  // When the seek fails, reading starts from the beginning, and the loop skips what lies before
  // key_pts.
  if (!reader.SeekKeyFrame(key_pts)) {
    reader.Rewind();
  }
  StillDecoder decoder;
  StreamFrame frame;
  bool fed = false;
  uint64_t shown = 0;
  while (reader.Next(&frame)) {
    // A seek may land on an earlier key frame; decoding starts at key_pts.
    if (!frame.IsVideo() || frame.pts < key_pts) {
      continue;
    }
    // Reached by video frames alone, so an audio frame later than pts does not end the search.
    if (frame.pts > pts) {
      break;
    }
    decoder.Feed(&frame);
    fed = true;
    shown = frame.pts;
  }
  // A flag of its own, since 0 is also a possible time stamp for shown.
  if (!fed) {
    throw std::runtime_error("no video frame from " + std::to_string(key_pts) + " to " +
                             std::to_string(pts) + " can be read");
  }
  decoder.Feed(nullptr);
  AVFrame* picture = decoder.PictureOf(shown);
  if (picture == nullptr) {
    throw std::runtime_error("the video frame at " + std::to_string(shown) + " cannot be decoded");
  }
  const AvPtr<AVFrame> rgb = ToRgb(picture);
  return {shown, rgb->width, rgb->height, EncodePng(*rgb)};
}

}  // namespace quodex::cli::inline media
