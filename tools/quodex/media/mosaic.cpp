/*
 * Decodes several H.264 channels, stacks their current pictures on a fixed clock of ticks and
 * encodes the result into one muxer. Each frame that arrives at an input first makes the ticks
 * before its time come out, built from the newest picture of each input, and only then is decoded.
 * A composed tick runs through the filter graph and the encoder to the muxer in the same call. All
 * inputs share one state and one clock, so their frames must arrive together in time order. Finish
 * brings out the remaining ticks and empties the graph and the encoder before the container is
 * closed.
 */
#include "media/mosaic.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <stdexcept>

#include "media/av_library.h"
#include "output/signals.h"

namespace quodex::cli::inline media {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// Turned into a number of pictures when the encoder is opened.
constexpr uint64_t kKeyFrameEveryUs = 2000000;

// libav reports errors as negative codes; zero and positive results pass.
void Check(int code, const std::string& what) {
  if (code < 0) {
    throw std::runtime_error(what + ": " + AvErrorText(code));
  }
}

// libav's free functions take the address of a pointer so as to clear it. Here and in the deleters
// below they clear only the parameter, which is enough because the unique_ptr is giving it up.
struct FrameFree {
  void operator()(AVFrame* frame) const { AvUtil().av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
struct CodecFree {
  void operator()(AVCodecContext* context) const { AvCodec().avcodec_free_context(&context); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
struct PacketFree {
  void operator()(AVPacket* packet) const { AvCodec().av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
struct GraphFree {
  void operator()(AVFilterGraph* graph) const { AvFilter().avfilter_graph_free(&graph); }
};
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphFree>;

FramePtr NewFrame() {
  FramePtr frame(AvUtil().av_frame_alloc());
  if (!frame) {
    throw std::bad_alloc();
  }
  return frame;
}

CodecPtr OpenDecoder(const std::string& name) {
  const AVCodec* codec = AvCodec().avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) {
    throw std::runtime_error("this libavcodec has no H.264 decoder");
  }
  CodecPtr context(AvCodec().avcodec_alloc_context3(codec));
  // The recorder writes no B-frames: each picture comes out with its own
  // packet, so the stacked picture never waits for one.
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Frame threading would hold pictures back, one for each further thread.
  context->thread_count = 1;
  Check(AvCodec().avcodec_open2(context.get(), codec, nullptr),
        name + ": cannot start the H.264 decoder");
  return context;
}

// Feeds one access unit (none: the end); the newest picture it completes
// replaces latest. False when the decoder refused the data.
bool Decode(AVCodecContext* decoder, std::span<const uint8_t> data, FramePtr& latest) {
  // Empty data sends the null packet that drains the decoder. A drained decoder takes no further
  // packets, so that call has to be the last.
  PacketPtr packet(AvCodec().av_packet_alloc());
  if (!data.empty()) {
    // av_new_packet adds the padding that libavcodec's readers need behind the data, which the
    // caller's span need not have.
    Check(AvCodec().av_new_packet(packet.get(), static_cast<int>(data.size())), "out of memory");
    std::copy(data.begin(), data.end(), packet->data);
  }
  bool accepted =
      AvCodec().avcodec_send_packet(decoder, data.empty() ? nullptr : packet.get()) >= 0;
  FramePtr frame = NewFrame();
  for (;;) {
    const int received = AvCodec().avcodec_receive_frame(decoder, frame.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
      break;
    }
    // Pictures received before the error stay in latest; only the return value tells of the
    // failure.
    if (received < 0) {
      accepted = false;
      break;
    }
    // The swap leaves the previous picture in frame, to be emptied and filled again. The first
    // time there is none, so a new frame is made.
    latest.swap(frame);
    if (!frame) {
      frame = NewFrame();
    }
    AvUtil().av_frame_unref(frame.get());
  }
  return accepted;
}

// The picture a channel's first key frame decodes to: its size and format.
FramePtr FirstPicture(const MosaicInput& input) {
  const CodecPtr decoder = OpenDecoder(input.name);
  FramePtr picture;
  Decode(decoder.get(), input.key_frame, picture);
  // Draining brings out a picture the decoder still holds back. Both results are ignored, since
  // only whether a picture came out counts.
  Decode(decoder.get(), {}, picture);
  if (!picture || input.key_frame.empty()) {
    throw std::runtime_error(
        input.name +
        ": its first key frame cannot be decoded for the mosaic (export it without --mosaic)");
  }
  return picture;
}

// Has the model's size, pixel format and aspect, so it can go into the same buffer source in place
// of a decoded picture.
FramePtr BlackLike(const AVFrame& model) {
  FramePtr black = NewFrame();
  black->width = model.width;
  black->height = model.height;
  black->format = model.format;
  black->sample_aspect_ratio = model.sample_aspect_ratio;
  Check(AvUtil().av_frame_get_buffer(black.get(), 0), "out of memory");
  // AVFrame keeps its line sizes as int, while av_image_fill_black wants ptrdiff_t.
  ptrdiff_t lines[4];
  for (int i = 0; i < 4; ++i) {
    lines[i] = black->linesize[i];
  }
  // The colour range decides which luma value is black: 16 in limited range, 0 in full range.
  Check(AvUtil().av_image_fill_black(black->data, lines, static_cast<AVPixelFormat>(model.format),
                                     model.color_range, model.width, model.height),
        "cannot paint a black picture");
  return black;
}

// 4:2:0 video halves both dimensions for its chroma, so sizes have to be even. 853.3 becomes 854,
// and nothing gets below 2.
int Even(double value) {
  return std::max(2, static_cast<int>(std::lround(value / 2)) * 2);
}

// Where each picture goes: every one scaled to the first's height, side by
// side, or from four on in rows of a grid.
struct Layout {
  std::string name;
  std::string graph;  // libavfilter's text, from [in0].. to [out]
  int width = 0;
  int height = 0;
};

// Builds the filter text, the cell positions and the total size in one pass. The pictures must not
// be empty, as the first one sets the height of them all.
Layout PlanLayout(const std::vector<FramePtr>& pictures) {
  const size_t count = pictures.size();
  const int height = Even(pictures.front()->height);
  // Up to three pictures share one row. Beyond that the grid is as wide as the rounded-up square
  // root: 4 give 2 columns, 5 to 9 give 3, and 10 give 4.
  const size_t columns =
      count <= 3 ? count : static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(count))));
  Layout layout;
  layout.name = count == 1 ? "single" : count <= 3 ? "hstack" : "xstack";
  std::string stack;
  std::string cells;
  int x = 0;
  for (size_t i = 0; i < count; ++i) {
    const AVFrame& picture = *pictures[i];
    // Keeps the proportions at the common height: 1280x720 beside a first picture of 1920x1080
    // becomes 1920 wide.
    const int width = Even(static_cast<double>(picture.width) * height / picture.height);
    const std::string label = "[s" + std::to_string(i) + "]";
    // A single picture needs no stacking, so its chain ends in [out] itself. Otherwise each chain
    // ends in a label that the stack filter takes up.
    layout.graph += "[in" + std::to_string(i) + "]scale=" + std::to_string(width) + ":" +
                    std::to_string(height) + ",format=yuv420p,setsar=1" +
                    (count == 1 ? "[out]" : label + ";");
    if (i % columns == 0) {
      x = 0;
    }
    const int y = static_cast<int>(i / columns) * height;
    // Four pictures of 1920x1080 give "0_0|1920_0|0_1080|1920_1080", in the form xstack's layout
    // option takes.
    cells += (i == 0 ? "" : "|") + std::to_string(x) + "_" + std::to_string(y);
    stack += label;
    x += width;
    // The widest row sets the width; what a narrower row leaves free is filled with black by
    // xstack.
    layout.width = std::max(layout.width, x);
    layout.height = y + height;
  }
  if (count == 2 || count == 3) {
    // hstack wants inputs of equal height, which the scaling above has seen to.
    layout.graph += stack + "hstack=inputs=" + std::to_string(count) + "[out]";
  } else if (count > 3) {
    layout.graph +=
        stack + "xstack=inputs=" + std::to_string(count) + ":layout=" + cells + ":fill=black[out]";
  }
  return layout;
}

// A buffer source's settings for pictures like this one.
std::string SourceArgs(const AVFrame& picture, AVRational time_base) {
  // libav gives an unknown aspect as 0, which is taken as square pixels here.
  const AVRational sar =
      picture.sample_aspect_ratio.num > 0 ? picture.sample_aspect_ratio : AVRational{1, 1};
  const char* format = AvUtil().av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture.format));
  return "video_size=" + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
         ":pix_fmt=" + std::string(format != nullptr ? format : "yuv420p") +
         ":time_base=" + std::to_string(time_base.num) + "/" + std::to_string(time_base.den) +
         ":pixel_aspect=" + std::to_string(sar.num) + "/" + std::to_string(sar.den);
}

struct InputState {
  MosaicInput settings;
  CodecPtr decoder;
  FramePtr latest;  // the newest picture decoded
  FramePtr black;
  // Belongs to the graph, which frees it.
  AVFilterContext* source = nullptr;
  uint64_t undecodable = 0;

  // A stretch includes its start and excludes its end, so two that touch never both cover the same
  // instant.
  bool Covers(uint64_t pts) const {
    return std::any_of(settings.covered.begin(), settings.covered.end(),
                       [&](const Covered& c) { return c.from_pts <= pts && pts < c.to_pts; });
  }
};

// Holds a copy, because the sound outlasts the call that brought it.
struct HeldAudio {
  uint64_t pts = 0;
  std::vector<uint8_t> data;
};

}  // namespace

// Everything the inputs share. The sinks keep a reference to this object, so it must stay at one
// address, which the unique_ptr in Mosaic provides.
struct Mosaic::State {
  MosaicSettings settings;
  std::string path;
  std::unique_ptr<AvMuxer> muxer;
  std::vector<InputState> inputs;
  std::vector<std::unique_ptr<InputSink>> sinks;
  GraphPtr graph;
  AVFilterContext* sink = nullptr;
  CodecPtr encoder;
  Layout layout;
  AVRational time_base{1, 25};  // one tick per picture
  uint64_t next_tick = 0;
  uint64_t frames = 0;
  // The encoder lags behind its input; the sound waits for the first picture,
  // which the muxer needs before it takes any.
  std::vector<HeldAudio> held_audio;

  // With 40000 us per picture, tick 3 lies 120000 us after the origin.
  uint64_t TickPts(uint64_t tick) const {
    return settings.mux.origin_pts + tick * settings.frame_us;
  }

  // The first pictures are needed for the layout, and the time base must be set before the graph
  // and the encoder, which both take it.
  void Start() {
    std::vector<FramePtr> pictures;
    for (const MosaicInput& input : settings.inputs) {
      InputState& state = inputs.emplace_back();
      state.settings = input;
      pictures.push_back(FirstPicture(input));
      state.black = BlackLike(*pictures.back());
      // FirstPicture drained its own decoder, so the stream starts with a fresh one.
      state.decoder = OpenDecoder(input.name);
    }
    // 40000/1000000 becomes 1/25.
    AvUtil().av_reduce(&time_base.num, &time_base.den, static_cast<int64_t>(settings.frame_us),
                       1000000, INT32_MAX);
    layout = PlanLayout(pictures);
    MakeGraph(pictures);
    OpenEncoder();
  }

  // Makes one buffer source per input and one sink, then lets libavfilter parse the layout's text
  // between them. The names "in0", "in1" and "out" must match the labels in that text.
  void MakeGraph(const std::vector<FramePtr>& pictures) {
    graph.reset(AvFilter().avfilter_graph_alloc());
    graph->nb_threads = 1;
    AVFilterInOut* outputs = nullptr;
    // Each entry is put at the front of the list, so going backwards leaves it in the order in0,
    // in1 and so on.
    for (size_t i = inputs.size(); i-- > 0;) {
      const AVFrame& picture = *pictures[i];
      const std::string args = SourceArgs(picture, time_base);
      const std::string name = "in" + std::to_string(i);
      Check(AvFilter().avfilter_graph_create_filter(
                &inputs[i].source, AvFilter().avfilter_get_by_name("buffer"), name.c_str(),
                args.c_str(), nullptr, graph.get()),
            path + ": cannot make the mosaic");
      AVFilterInOut* output = AvFilter().avfilter_inout_alloc();
      output->name = AvUtil().av_strdup(name.c_str());
      output->filter_ctx = inputs[i].source;
      output->next = outputs;
      outputs = output;
    }
    Check(AvFilter().avfilter_graph_create_filter(&sink,
                                                  AvFilter().avfilter_get_by_name("buffersink"),
                                                  "out", nullptr, nullptr, graph.get()),
          path + ": cannot make the mosaic");
    // The names are seen from the text's side: the sources are outputs that feed its open inputs,
    // and the sink is an input that takes its open output.
    AVFilterInOut* sink_input = AvFilter().avfilter_inout_alloc();
    sink_input->name = AvUtil().av_strdup("out");
    sink_input->filter_ctx = sink;
    const int parsed = AvFilter().avfilter_graph_parse_ptr(graph.get(), layout.graph.c_str(),
                                                           &sink_input, &outputs, nullptr);
    // Whatever the parser left of both lists is freed before the check, which may throw.
    AvFilter().avfilter_inout_free(&sink_input);
    AvFilter().avfilter_inout_free(&outputs);
    Check(parsed, path + ": cannot make the mosaic (" + layout.graph + ")");
    Check(AvFilter().avfilter_graph_config(graph.get(), nullptr),
          path + ": cannot make the mosaic");
  }

  void OpenEncoder() {
    const AVCodec* codec = AvCodec().avcodec_find_encoder_by_name(kMosaicEncoder);
    if (codec == nullptr) {
      throw std::runtime_error(path +
                               ": the mosaic is encoded with libx264, which this libavcodec " +
                               "was built without");
    }
    encoder.reset(AvCodec().avcodec_alloc_context3(codec));
    encoder->width = layout.width;
    encoder->height = layout.height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->sample_aspect_ratio = {1, 1};
    encoder->time_base = time_base;
    encoder->framerate = av_inv_q(time_base);
    // 2000000/40000 makes 50 pictures between key frames. Pictures longer than two seconds would
    // give 0, so at least 1 is used.
    encoder->gop_size =
        static_cast<int>(std::max<uint64_t>(1, kKeyFrameEveryUs / settings.frame_us));
    // Every packet's time is its presentation time, as the muxer takes it;
    // the parameter sets come again with each key frame.
    encoder->max_b_frames = 0;
    AVDictionary* options = nullptr;
    AvUtil().av_dict_set(&options, "preset", kMosaicPreset, 0);
    AvUtil().av_dict_set_int(&options, "crf", kMosaicCrf, 0);
    const int opened = AvCodec().avcodec_open2(encoder.get(), codec, &options);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed whether or
    // not opening worked, before the check can throw.
    AvUtil().av_dict_free(&options);
    Check(opened, path + ": cannot start libx264");
  }

  // The first covered tick from `from` on; none past every stretch.
  std::optional<uint64_t> NextCovered(uint64_t from) const {
    std::optional<uint64_t> best;
    for (const InputState& input : inputs) {
      for (const Covered& covered : input.settings.covered) {
        const uint64_t origin = settings.mux.origin_pts;
        // Stretches that end at or before this tick or the origin have nothing left to show.
        if (covered.to_pts <= TickPts(from) || covered.to_pts <= origin) {
          continue;
        }
        // The times are unsigned, so a start before the origin is taken as the origin instead of
        // wrapping around.
        const uint64_t start = covered.from_pts > origin ? covered.from_pts - origin : 0;
        // Rounds up to the first tick inside the stretch: a start at 50000 with 40000 per picture
        // gives tick 2, at 80000.
        const uint64_t tick = std::max(from, (start + settings.frame_us - 1) / settings.frame_us);
        // Rounding up can pass the end: a stretch from 50000 to 70000 holds no tick and yields
        // none.
        if (TickPts(tick) < covered.to_pts && (!best || tick < *best)) {
          best = tick;
        }
      }
    }
    return best;
  }

  // Every picture due before limit (the next frame's time): all frames
  // before it have been decoded.
  void EmitUntil(uint64_t limit) {
    for (;;) {
      const std::optional<uint64_t> tick = NextCovered(next_tick);
      // The limit itself is excluded, because the frame with that time has not been decoded yet
      // and belongs in that tick's picture.
      if (!tick || TickPts(*tick) >= limit) {
        return;
      }
      Compose(*tick);
      // Going on after the tick just composed means that none comes out twice, and gaps that no
      // input covers are jumped over.
      next_tick = *tick + 1;
    }
  }

  void Compose(uint64_t tick) {
    StopIfInterrupted();
    const uint64_t pts = TickPts(tick);
    // The stack filter puts out a picture only when it has one from each input, so each gets one
    // for every tick, black if need be.
    for (InputState& input : inputs) {
      // The newest picture is kept through a gap but not shown there. An input that has decoded
      // nothing yet is black too.
      AVFrame* picture = input.latest && input.Covers(pts) ? input.latest.get() : input.black.get();
      // Times in the graph and the encoder are counted in ticks, not microseconds.
      picture->pts = static_cast<int64_t>(tick);
      // The same picture may serve many ticks. Without this flag the source would take over its
      // buffers and leave the frame empty for the next one.
      Check(AvFilter().av_buffersrc_add_frame_flags(input.source, picture,
                                                    AV_BUFFERSRC_FLAG_KEEP_REF),
            path + ": cannot stack the pictures");
    }
    Drain();
  }

  void Drain() {
    FramePtr stacked = NewFrame();
    // A negative result ends the loop, whether the graph wants more input or has reached its end.
    while (AvFilter().av_buffersink_get_frame(sink, stacked.get()) >= 0) {
      // The type carried over from the decoded picture would make libx264 force that type;
      // cleared, the encoder chooses for itself.
      stacked->pict_type = AV_PICTURE_TYPE_NONE;
      Encode(stacked.get());
      AvUtil().av_frame_unref(stacked.get());
    }
  }

  // Sends one picture, or null to flush, and passes on each packet that is ready. There may be
  // none yet, as the encoder looks ahead.
  void Encode(const AVFrame* frame) {
    Check(AvCodec().avcodec_send_frame(encoder.get(), frame), path + ": libx264 failed");
    PacketPtr packet(AvCodec().av_packet_alloc());
    for (;;) {
      const int received = AvCodec().avcodec_receive_packet(encoder.get(), packet.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
        return;
      }
      Check(received, path + ": libx264 failed");
      // Converts ticks back to time: 3 at 1/25 is 120000 us, to which the origin is added.
      const int64_t us = AvUtil().av_rescale_q(packet->pts, encoder->time_base, kMicroseconds);
      muxer->Video(settings.mux.origin_pts + static_cast<uint64_t>(us),
                   {packet->data, static_cast<size_t>(packet->size)},
                   (packet->flags & AV_PKT_FLAG_KEY) != 0);
      ++frames;
      AvCodec().av_packet_unref(packet.get());
      // The sound held so far follows right after the first picture. From then on frames is above
      // zero and Audio writes directly, so the list stays empty.
      for (const HeldAudio& audio : held_audio) {
        muxer->Audio(audio.pts, audio.data);
      }
      held_audio.clear();
    }
  }

  void Audio(uint64_t pts, std::span<const uint8_t> data) {
    if (frames == 0) {
      held_audio.push_back({pts, {data.begin(), data.end()}});
    } else {
      muxer->Audio(pts, data);
    }
  }

  // The order matters: the remaining ticks go in, the sources are told of their end, the graph is
  // drained, and the encoder is flushed before the muxer closes. No frame may come in afterwards.
  void Finish() {
    EmitUntil(UINT64_MAX);
    for (InputState& input : inputs) {
      Check(AvFilter().av_buffersrc_add_frame_flags(input.source, nullptr, 0),
            path + ": cannot stack");
    }
    Drain();
    Encode(nullptr);
    muxer->Finish();
  }
};

class Mosaic::InputSink : public FrameSink {
 public:
  InputSink(State& state, size_t index) : state_(state), index_(index) {}
  void Video(uint64_t pts, std::span<const uint8_t> data, bool) override {
    // Ticks before this frame must still show the previous picture, so they go out before the
    // decoder replaces it. With the origin at 0, a frame at 80000 releases the ticks at 0 and
    // 40000, while the one at 80000 waits for it.
    state_.EmitUntil(pts);
    InputState& input = state_.inputs[index_];
    // A refused frame is only counted; the input goes on showing the newest picture it has.
    if (!Decode(input.decoder.get(), data, input.latest)) {
      ++input.undecodable;
    }
  }
  void Audio(uint64_t pts, std::span<const uint8_t> data) override {
    // Sound from the other inputs is dropped, as the file has one audio track.
    if (index_ == 0) {
      state_.Audio(pts, data);
    }
  }
  void Gps(const GpsPoint&) override {}

 private:
  State& state_;
  size_t index_;
};

Mosaic::Mosaic(MosaicSettings settings) : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  MuxSettings& mux = state_->settings.mux;
  // Only used in messages. Without a pipe, the file must be set.
  state_->path = mux.pipe != nullptr ? mux.pipe->name() : mux.file->final_path();
  // At least a millisecond per picture, which also keeps the divisions by frame_us from dividing
  // by zero.
  state_->settings.frame_us = std::max<uint64_t>(state_->settings.frame_us, 1000);
  // The muxer quiets libav's log before the decoders would speak.
  state_->muxer = std::make_unique<AvMuxer>(mux);
  // Start fills inputs, whose number decides how many sinks are made.
  state_->Start();
  for (size_t i = 0; i < state_->inputs.size(); ++i) {
    state_->sinks.push_back(std::make_unique<InputSink>(*state_, i));
  }
}

// Defined here because State is complete only in this file, and the unique_ptr's deleter needs the
// whole type.
Mosaic::~Mosaic() = default;

// The reference holds as long as the Mosaic does; an index without an input throws.
FrameSink& Mosaic::Input(size_t index) {
  return *state_->sinks.at(index);
}

AvMuxer& Mosaic::muxer() {
  return *state_->muxer;
}

void Mosaic::Finish() {
  state_->Finish();
}

// frames counts the pictures that have left the encoder, so it is complete only after Finish.
MosaicFacts Mosaic::facts() const {
  MosaicFacts facts{
      state_->layout.name, state_->layout.width, state_->layout.height, state_->frames, {}};
  for (const InputState& input : state_->inputs) {
    facts.undecodable.push_back(input.undecodable);
  }
  return facts;
}

}  // namespace quodex::cli::inline media
