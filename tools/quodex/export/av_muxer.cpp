/*
 * Writes H.264 video, with PCM or AAC audio if wanted, into a container through libav. Frames
 * enter through Video and Audio and are held until sound has arrived or enough pictures have come
 * without it, because the streams must be fixed before the header; Open then writes the header and
 * replays them. From there Accept sends audio on and keeps each picture back until the next gives
 * its duration. Finish, called last, writes what is still kept and the trailer, without which the
 * file stays incomplete.
 */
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
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "export/aac_encoder.h"
#include "export/file_avio.h"
#include "export/signals.h"
#include "h264.h"

namespace quodex::cli {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// Frames held back while waiting to learn whether the recording has audio.
constexpr size_t kMaxHeldVideoFrames = 50;
// MOV packs PCM samples end to end whatever their time stamps: a break in
// the audio longer than this is filled with silence to stay with the video.
constexpr int64_t kAudioBreakUs = 100000;
constexpr int64_t kSilenceChunkUs = 1000000;

// Owns a copy of its data, as it may be written long after the call that brought it. pts is still
// on the recording's clock in microseconds; Write takes origin_pts off.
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

// Only negative codes are failures; avformat_write_header, for one, can succeed with 1.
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
int StopOnInterrupt(void*) {
  return InterruptRequested() ? 1 : 0;
}

// Lets libav's H.264 parser find the size without decoding the picture. The zero bytes added
// behind the data are for readers that run past its end, and are not counted in the size passed
// on.
Picture PictureSize(std::span<const uint8_t> key_frame) {
  std::vector<uint8_t> padded(key_frame.begin(), key_frame.end());
  padded.resize(key_frame.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(nullptr);
  uint8_t* out = nullptr;
  int out_size = 0;
  av_parser_parse2(parser, context, &out, &out_size, padded.data(),
                   static_cast<int>(key_frame.size()), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  // The parser may keep the frame back, waiting for the start of another; empty input tells it
  // that no more comes.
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
  // Also used for the last picture, which has no successor: pictures at 0, 40000 and 120000 get
  // 40000, 80000 and again 80000. The starting value serves a recording of a single picture.
  int64_t last_video_duration = 40000;
  int64_t audio_end_us = -1;  // where the PCM written so far ends

  const std::string& Path() const { return settings.file->final_path(); }

  void AddVideoStream(std::span<const uint8_t> key_frame) {
    video = avformat_new_stream(context, nullptr);
    AVCodecParameters* par = video->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    const Picture picture = PictureSize(key_frame);
    par->width = picture.width;
    par->height = picture.height;
    const std::vector<uint8_t> sets = h264::ParameterSets(key_frame);
    // Comes from libav's allocator, as the stream's parameters own it and libav frees it; the
    // padding stays zero.
    par->extradata = static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(sets.begin(), sets.end(), par->extradata);
    par->extradata_size = static_cast<int>(sets.size());
    video->time_base = kMicroseconds;
    video->disposition = AV_DISPOSITION_DEFAULT;
  }

  void MakeEncoder() {
    // The encoder is made before the container exists, so the format is looked up by name. Formats
    // with this flag keep the codec's setup in the file's header.
    const AVOutputFormat* format = av_guess_format(settings.format.c_str(), nullptr, nullptr);
    const bool global_header = format != nullptr && (format->flags & AVFMT_GLOBALHEADER) != 0;
    encoder = std::make_unique<AacEncoder>(settings.wave.format, global_header, Path());
  }

  void AddAudioStream() {
    audio = avformat_new_stream(context, nullptr);
    audio->disposition = AV_DISPOSITION_DEFAULT;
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

  void AddChapters() {
    for (const Chapter& chapter : settings.chapters) {
      auto* added = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
      added->id = context->nb_chapters + 1;
      added->time_base = kMicroseconds;
      added->start = chapter.start_us;
      added->end = chapter.end_us;
      av_dict_set(&added->metadata, "title", chapter.title.c_str(), 0);
      auto** grown = static_cast<AVChapter**>(
          av_realloc_array(context->chapters, context->nb_chapters + 1, sizeof(AVChapter*)));
      if (grown == nullptr) {
        throw std::runtime_error(Path() + ": out of memory");
      }
      context->chapters = grown;
      context->chapters[context->nb_chapters++] = added;
    }
  }

  // The recording time, the chapters, and files that two runs make alike:
  // MP4/MOV with the index at the front, Matroska without random UIDs.
  AVDictionary* ContainerOptions() {
    av_dict_set(&context->metadata, "creation_time", settings.creation_time.c_str(), 0);
    AddChapters();
    context->interrupt_callback = {StopOnInterrupt, nullptr};
    AVDictionary* options = nullptr;
    if (settings.format == "matroska") {
      context->flags |= AVFMT_FLAG_BITEXACT;
      if (!settings.crc) {
        av_dict_set(&options, "write_crc32", "0", 0);
      }
    } else {
      av_dict_set(&options, "movflags", "+faststart", 0);
    }
    return options;
  }

  void Open() {
    const std::string& temp = settings.file->temp_path();
    settings.file->WrittenElsewhere();
    Check(avformat_alloc_output_context2(&context, nullptr, settings.format.c_str(), temp.c_str()),
          Path(), "cannot make the container");
    // The first held frame is a picture, as Audio refuses sound before one; it must be a key frame
    // with its parameter sets, which describe the stream. Sound that first comes after the header
    // has no stream and is dropped by Accept.
    AddVideoStream(held.front().data);
    if (settings.audio != AudioMode::kNone && saw_audio) {
      AddAudioStream();
    }
    AVDictionary* options = ContainerOptions();
    OpenFileIo(context, *settings.file);
    const int written = avformat_write_header(context, &options);
    av_dict_free(&options);
    Check(written, Path(), "cannot write the header");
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
        WritePcm(frame);
      }
      return;
    }
    if (last_video) {
      last_video_duration = static_cast<int64_t>(frame.pts - last_video->pts);
      Write(video, *last_video, last_video_duration);
    }
    last_video = std::move(frame);
  }

  int64_t AudioDuration(size_t bytes) const {
    const uint64_t bytes_per_second = uint32_t{settings.wave.format.nAvgBytesPerSec};
    // At 16000 bytes a second, 640 bytes last 40000 microseconds; a rate of 0 gives 0 instead of a
    // division by it.
    return bytes_per_second == 0 ? 0 : static_cast<int64_t>(bytes * 1000000 / bytes_per_second);
  }

  void WritePcm(const HeldFrame& frame) {
    const int64_t at = static_cast<int64_t>(frame.pts - settings.origin_pts);
    // Matroska stores times with its blocks and needs no filling. audio_end_us is -1 until the
    // first sound, so a gap before that is not filled either. With sound ending at 1000000, a
    // frame at 1050000 is written as it is, one at 1300000 after silence.
    if (settings.format != "matroska" && audio_end_us >= 0 && at - audio_end_us > kAudioBreakUs) {
      FillSilence(at);
    }
    const int64_t duration = AudioDuration(frame.data.size());
    Write(audio, frame, duration);
    audio_end_us = std::max(audio_end_us, at + duration);
  }

  void FillSilence(int64_t until_us) {
    const WaveFormat& wave = settings.wave.format;
    const uint64_t block = std::max<uint64_t>(wave.nBlockAlign, 1);
    // Stops within 50 ms of the next sound. At 16000 bytes a second, a break of 2.5 s becomes
    // chunks of 16000, 16000 and 8000 bytes.
    while (until_us - audio_end_us > kAudioBreakUs / 2) {
      const int64_t span = std::min(until_us - audio_end_us, kSilenceChunkUs);
      HeldFrame silence{
          false, settings.origin_pts + static_cast<uint64_t>(audio_end_us), {}, false};
      const uint64_t bytes = static_cast<uint64_t>(span) * uint32_t{wave.nAvgBytesPerSec} / 1000000;
      // Whole sample blocks, at least one, as a cut block would shift the samples behind it. The
      // end then advances by what was written, so a rounded-off rest is left to the next pass.
      silence.data.assign(std::max(bytes / block, uint64_t{1}) * block, 0);
      const int64_t duration = AudioDuration(silence.data.size());
      Write(audio, silence, duration);
      audio_end_us += duration;
    }
  }

  void Write(AVStream* stream, const HeldFrame& frame, int64_t duration) {
    StopIfInterrupted();
    // A lone stream needs no interleaving, and so no copy of its own: the
    // muxer takes the frame from where it lies.
    const bool alone = context->nb_streams == 1;
    AVPacket* packet = av_packet_alloc();
    // Only video can be alone, as Open always adds it. The packet has no buffer of its own here,
    // so freeing it leaves the frame's data untouched. With two streams libav may queue the
    // packet, which must then own its data.
    if (alone) {
      packet->data = const_cast<uint8_t*>(frame.data.data());
      packet->size = static_cast<int>(frame.data.size());
    } else {
      Check(av_new_packet(packet, static_cast<int>(frame.data.size())), Path(), "out of memory");
      std::copy(frame.data.begin(), frame.data.end(), packet->data);
    }
    // A frame at origin_pts gets time 0. Decoding and presentation times are the same, which suits
    // only streams without reordered pictures.
    packet->pts = packet->dts = static_cast<int64_t>(frame.pts - settings.origin_pts);
    packet->duration = duration;
    packet->flags = frame.key ? AV_PKT_FLAG_KEY : 0;
    packet->stream_index = stream->index;
    // Reads the stream's time base afresh, since writing the header may have changed the one asked
    // for.
    av_packet_rescale_ts(packet, kMicroseconds, stream->time_base);
    const int result =
        alone ? av_write_frame(context, packet) : av_interleaved_write_frame(context, packet);
    av_packet_free(&packet);
    Check(result, Path(), "cannot write a frame");
  }

  void WriteEncoded(AVPacket* packet) {
    packet->stream_index = audio->index;
    av_packet_rescale_ts(packet, encoder->TimeBase(), audio->time_base);
    // Takes over the packet's data and leaves the packet blank. Encoded audio has video beside it,
    // so it is interleaved.
    Check(av_interleaved_write_frame(context, packet), Path(), "cannot write a frame");
  }

  void Hold(HeldFrame frame) {
    if (opened) {
      Accept(std::move(frame));
      return;
    }
    // Audio passes nothing on when the mode is none, so such a run opens at the 50th picture or in
    // Finish.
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
  // Null when Open was never reached. Only releases what libav holds; no trailer is written here.
  if (state_->context != nullptr) {
    CloseFileIo(state_->context);
    avformat_free_context(state_->context);
  }
}

void AvMuxer::Video(uint64_t pts, std::span<const uint8_t> data, bool key) {
  HeldFrame frame{true, pts, {}, key};
  // Room for the padding that libav's readers of a packet may touch.
  frame.data.reserve(data.size() + AV_INPUT_BUFFER_PADDING_SIZE);
  frame.data.assign(data.begin(), data.end());
  state_->Hold(std::move(frame));
}

void AvMuxer::Audio(uint64_t pts, std::span<const uint8_t> data) {
  // Sound before the first picture is dropped, which keeps a picture at the front of held for
  // Open.
  if (state_->settings.audio != AudioMode::kNone && (!state_->held.empty() || state_->opened)) {
    state_->Hold({false, pts, {data.begin(), data.end()}, false});
  }
}

void AvMuxer::Finish() {
  State& s = *state_;
  if (!s.opened && s.held.empty()) {
    throw std::runtime_error(s.Path() + ": nothing to write: no key frame in the range");
  }
  if (!s.opened) {
    s.Open();
  }
  // What the encoder still holds and the last picture must go out before the trailer, after which
  // no frame can be written.
  if (s.encoder && s.audio != nullptr) {
    s.encoder->Finish([&s](AVPacket* packet) { s.WriteEncoded(packet); });
  }
  if (s.last_video) {
    s.Write(s.video, *s.last_video, s.last_video_duration);
    s.last_video.reset();
  }
  Check(av_write_trailer(s.context), s.Path(), "cannot finish the file");
  // Buffered bytes can fail as late as this flush, so success is known only after it.
  Check(FlushFileIo(s.context), s.Path(), "cannot be written");
}

}  // namespace quodex::cli
