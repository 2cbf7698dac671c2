#include "media/av_muxer.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>
#include <vector>

#include "media/aac_encoder.h"
#include "media/av_library.h"
#include "media/file_avio.h"
#include "media/h264_stream.h"
#include "media/mkv_layout.h"
#include "media/mkv_statistics.h"
#include "output/signals.h"

namespace quodex::cli::inline media {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// Frames held back while waiting to learn whether the recording has audio.
constexpr size_t kMaxHeldVideoFrames = 50;
// MOV packs PCM samples end to end whatever their time stamps: a break in
// the audio longer than this is filled with silence to stay with the video.
constexpr int64_t kAudioBreakUs = 100000;
constexpr int64_t kSilenceChunkUs = 1000000;

struct HeldFrame {
  bool video = true;
  uint64_t pts = 0;
  std::vector<uint8_t> data;
  bool key = false;
  size_t track = 0;
  // In a dry run, a frame of this many bytes that are not kept: the muxer
  // lays out a file by the frames' sizes, not by their bytes.
  size_t blank = 0;
  bool prefixed = false;  // data already behind lengths, as the track stores it
  size_t Size() const { return data.empty() ? blank : data.size(); }
};

// One channel's streams in the container.
struct TrackState {
  MuxTrack settings;
  AVStream* video = nullptr;
  AVStream* audio = nullptr;
  AVStream* text = nullptr;             // the telemetry cues
  bool length_prefixed = false;         // video given to the muxer as it stores it
  std::unique_ptr<AacEncoder> encoder;  // with --audio aac
  bool saw_audio = false;
  size_t held_videos = 0;
  std::optional<HeldFrame> last_video;  // waits for its successor's time
  int64_t last_video_duration = 40000;
  int64_t audio_end_us = -1;  // where the PCM written so far ends
  std::vector<Cue> held_cues;
  bool Started() const { return held_videos > 0 || last_video.has_value(); }
};

void Check(int code, const std::string& path, const char* what) {
  if (code < 0) {
    throw std::runtime_error(path + ": " + what + ": " + AvErrorText(code));
  }
}

// libav's own informational lines would mix with the tool's on stderr. Set
// when the muxer first needs libav, not before: loading FFmpeg's libraries
// holds back every thread started meanwhile (glibc's dlopen holds the lock
// that each new thread's TLS waits for), and a dry run starts its readers
// first.
void QuietAvLog() {
  AvUtil().av_log_set_level(AV_LOG_ERROR);
}

int StopOnInterrupt(void*) {
  return InterruptRequested() ? 1 : 0;
}

// The sample description of MP4's timed text (3GPP TS 26.245): centred at
// the bottom, white on transparent, one font.
std::vector<uint8_t> Tx3gDescription() {
  return {0,    0,    0,    0,                         // display flags
          1,    0xff,                                  // centred, at the bottom
          0,    0,    0,    0,                         // background colour
          0,    0,    0,    0,    0,   0,   0,   0,    // text box: the whole picture
          0,    0,    0,    0,    0,   1,   0,   18,   // style: chars, font 1, plain, 18
          0xff, 0xff, 0xff, 0xff,                      // text colour
          0,    0,    0,    18,   'f', 't', 'a', 'b',  // font table box
          0,    1,    0,    1,    5,   'S', 'e', 'r', 'i', 'f'};
}

}  // namespace

struct AvMuxer::State {
  MuxSettings settings;
  AVFormatContext* context = nullptr;
  std::vector<TrackState> tracks;
  std::deque<HeldFrame> held;
  bool opened = false;
  std::vector<std::unique_ptr<TrackSink>> sinks;
  MkvStatistics statistics;
  std::unique_ptr<InOrderOutput> in_order;
  // A dry run of Matroska laid out from the packets' sizes, the muxer given
  // none of them.
  std::unique_ptr<MatroskaLayout> layout;
  // A dry run's frames, all zeros, shared by every packet that is waiting
  // and by the statistics' count.
  struct Zeros {
    AVBufferRef* buffer = nullptr;
    Zeros() = default;
    Zeros(const Zeros&) = delete;
    Zeros& operator=(const Zeros&) = delete;
    ~Zeros() { AvUtil().av_buffer_unref(&buffer); }
  } zeros;

  const std::string& Path() const {
    static const std::string kDry = "the container's dry run";
    return settings.pipe != nullptr   ? settings.pipe->name()
           : settings.file != nullptr ? settings.file->final_path()
                                      : kDry;
  }

  bool Dry() const { return settings.dry != nullptr; }

  // Written through our own output, which needs no second pass of the muxer.
  bool OwnOutput() const { return settings.dry != nullptr || settings.front != nullptr; }

  // MKV and MP4 store NAL units behind their lengths: given so, the muxer
  // copies each frame instead of looking for its start codes. MPEG-TS keeps
  // them.
  void AddVideoStream(TrackState& track, std::span<const uint8_t> key_frame) {
    track.length_prefixed = settings.format != "mpegts";
    track.video =
        AddH264Stream(context, key_frame, ReadPictureSize(key_frame), &track.length_prefixed);
    Name(track, track.video);
  }

  // The first track is the one players show; each is named by its channel.
  void Name(const TrackState& track, AVStream* stream) const {
    stream->disposition = &track == &tracks.front() ? AV_DISPOSITION_DEFAULT : 0;
    if (!track.settings.title.empty()) {
      AvUtil().av_dict_set(&stream->metadata, "title", track.settings.title.c_str(), 0);
    }
  }

  void MakeEncoder(TrackState& track) {
    const AVOutputFormat* format =
        AvFormat().av_guess_format(settings.format.c_str(), nullptr, nullptr);
    const bool global_header = format != nullptr && (format->flags & AVFMT_GLOBALHEADER) != 0;
    track.encoder = std::make_unique<AacEncoder>(track.settings.wave.format, global_header, Path());
  }

  void AddAudioStream(TrackState& track) {
    AVStream*& audio = track.audio;
    audio = AvFormat().avformat_new_stream(context, nullptr);
    Name(track, audio);
    if (const std::unique_ptr<AacEncoder>& encoder = track.encoder) {
      encoder->CopyParameters(audio->codecpar);
      audio->time_base = encoder->TimeBase();
      return;
    }
    const WaveFormat& wave = track.settings.wave.format;
    AVCodecParameters* par = audio->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_PCM_S16LE;
    par->sample_rate = static_cast<int>(uint32_t{wave.nSamplesPerSec});
    AvUtil().av_channel_layout_default(&par->ch_layout, wave.nChannels);
    par->bits_per_coded_sample = wave.wBitsPerSample;
    par->block_align = wave.nBlockAlign;
    audio->time_base = AVRational{1, par->sample_rate};
  }

  void AddChapters() {
    for (const Chapter& chapter : settings.chapters) {
      auto* added = static_cast<AVChapter*>(AvUtil().av_mallocz(sizeof(AVChapter)));
      added->id = context->nb_chapters + 1;
      added->time_base = kMicroseconds;
      added->start = chapter.start_us;
      added->end = chapter.end_us;
      AvUtil().av_dict_set(&added->metadata, "title", chapter.title.c_str(), 0);
      auto** grown = static_cast<AVChapter**>(AvUtil().av_realloc_array(
          context->chapters, context->nb_chapters + 1, sizeof(AVChapter*)));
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
    AvUtil().av_dict_set(&context->metadata, "creation_time", settings.creation_time.c_str(), 0);
    AddChapters();
    context->interrupt_callback = {StopOnInterrupt, nullptr};
    AVDictionary* options = nullptr;
    if (settings.format == "matroska") {
      context->flags |= AVFMT_FLAG_BITEXACT;
      if (!settings.crc) {
        AvUtil().av_dict_set(&options, "write_crc32", "0", 0);
      }
      // Filled in at the end, which a pipe cannot go back to.
      if (settings.pipe == nullptr) {
        statistics.Reserve(context, StatisticsDate());
      }
    } else if (!OwnOutput()) {
      AvUtil().av_dict_set(&options, "movflags", "+faststart", 0);
    }
    return options;
  }

  // DateUTC as mediainfo shows it: the recording's time to the second.
  std::string StatisticsDate() const {
    std::string date = settings.creation_time.substr(0, 19);
    if (date.size() > 10) {
      date[10] = ' ';
    }
    return date;
  }

  void Open() {
    QuietAvLog();
    const std::string temp = settings.file != nullptr ? settings.file->temp_path() : "";
    if (settings.file != nullptr && settings.front == nullptr) {
      settings.file->WrittenElsewhere();
    }
    Check(AvFormat().avformat_alloc_output_context2(&context, nullptr, settings.format.c_str(),
                                                    temp.empty() ? nullptr : temp.c_str()),
          Path(), "cannot make the container");
    AddStreams();
    AVDictionary* options = ContainerOptions();
    if (settings.pipe != nullptr) {
      context->pb = settings.pipe->Avio();
    } else if (settings.dry != nullptr) {
      OpenMuxerIo(context, *settings.dry, Path());
    } else if (settings.front != nullptr) {
      in_order = std::make_unique<InOrderOutput>(*settings.file, *settings.front);
      OpenMuxerIo(context, *in_order, Path());
    } else {
      OpenFileIo(context, *settings.file);
    }
    const int written = AvFormat().avformat_write_header(context, &options);
    AvUtil().av_dict_free(&options);
    Check(written, Path(), "cannot write the header");
    if (settings.dry != nullptr) {
      Check(FlushMuxerIo(context), Path(), "cannot be written");
      settings.dry->HeadWritten();
      LayOut();
    }
    opened = true;
    for (HeldFrame& frame : held) {
      Accept(std::move(frame));
    }
    held.clear();
    for (TrackState& track : tracks) {
      for (const Cue& cue : track.held_cues) {
        WriteCue(track, cue);
      }
      track.held_cues.clear();
    }
  }

  // Video and PCM audio in Matroska without CRC-32 elements are what the
  // layout follows; anything else goes through the muxer.
  void LayOut() {
    if (settings.format != "matroska" || settings.crc || settings.telemetry ||
        !settings.dry->MayLayOut()) {
      return;
    }
    for (const TrackState& track : tracks) {
      if (track.encoder) {
        return;
      }
    }
    std::vector<bool> video;
    int64_t tick_us = 0;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
      const AVStream* stream = context->streams[i];
      video.push_back(stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO);
      const AVRational base = stream->time_base;
      const int64_t tick =
          base.num == 1 && base.den > 0 && 1000000 % base.den == 0 ? 1000000 / base.den : 0;
      if (tick == 0 || (tick_us != 0 && tick != tick_us)) {
        return;
      }
      tick_us = tick;
    }
    layout = std::make_unique<MatroskaLayout>(std::move(video), tick_us, settings.dry->Size());
  }

  // A sized frame to the layout, its time and duration rescaled as a
  // packet's would be.
  void Lay(AVStream* stream, HeldFrame& frame, int64_t duration, int64_t end_us) {
    const size_t size = frame.Size();
    std::span<const uint8_t> bytes(frame.data);
    if (frame.data.empty() && size > 0) {
      const AVBufferRef* blank = ZerosOf(size);
      if (blank == nullptr) {
        throw std::runtime_error(Path() + ": out of memory");
      }
      bytes = {blank->data, size};
    }
    statistics.Count(stream, bytes, end_us);
    const int64_t pts = static_cast<int64_t>(frame.pts - settings.origin_pts);
    layout->Add({static_cast<size_t>(stream->index),
                 AvUtil().av_rescale_q(pts, kMicroseconds, stream->time_base),
                 duration > 0 ? AvUtil().av_rescale_q(duration, kMicroseconds, stream->time_base)
                              : duration,
                 size, frame.key});
  }

  const HeldFrame* FirstVideoOf(size_t track) const {
    for (const HeldFrame& frame : held) {
      if (frame.video && frame.track == track) {
        return &frame;
      }
    }
    return nullptr;
  }

  // A track that has not started yet takes its parameter sets from the
  // key frame it will start at, and has audio if the recording has.
  void AddStreams() {
    for (size_t i = 0; i < tracks.size(); ++i) {
      TrackState& track = tracks[i];
      const HeldFrame* first = FirstVideoOf(i);
      AddVideoStream(track, first != nullptr ? std::span<const uint8_t>(first->data)
                                             : std::span<const uint8_t>(track.settings.key_frame));
      const bool audio =
          track.saw_audio || (first == nullptr && track.settings.wave.format.nChannels > 0);
      if (track.settings.audio != AudioMode::kNone && audio) {
        AddAudioStream(track);
      }
      if (settings.telemetry) {
        AddTextStream(track);
      }
    }
  }

  void AddTextStream(TrackState& track) {
    AVStream*& text = track.text;
    text = AvFormat().avformat_new_stream(context, nullptr);
    AVCodecParameters* par = text->codecpar;
    par->codec_type = AVMEDIA_TYPE_SUBTITLE;
    if (settings.format == "matroska") {
      par->codec_id = AV_CODEC_ID_SUBRIP;
    } else {
      par->codec_id = AV_CODEC_ID_MOV_TEXT;
      const std::vector<uint8_t> description = Tx3gDescription();
      par->extradata = static_cast<uint8_t*>(
          AvUtil().av_mallocz(description.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::copy(description.begin(), description.end(), par->extradata);
      par->extradata_size = static_cast<int>(description.size());
    }
    text->time_base = kMicroseconds;
    Name(track, text);
    const std::string title =
        track.settings.title.empty() ? "telemetry" : "telemetry, " + track.settings.title;
    AvUtil().av_dict_set(&text->metadata, "title", title.c_str(), 0);
  }

  // MP4's timed text carries each sample's length in front of it.
  void WriteCue(const TrackState& track, const Cue& cue) {
    AVStream* text = track.text;
    HeldFrame frame{false, settings.origin_pts + static_cast<uint64_t>(cue.start_us), {}, true};
    if (text->codecpar->codec_id == AV_CODEC_ID_MOV_TEXT) {
      frame.data = {static_cast<uint8_t>(cue.text.size() >> 8),
                    static_cast<uint8_t>(cue.text.size() & 0xff)};
    }
    frame.data.insert(frame.data.end(), cue.text.begin(), cue.text.end());
    Write(text, frame, cue.end_us - cue.start_us);
  }

  // A pipe's buffer belongs to it, not to libavformat.
  void CloseTarget() {
    if (settings.pipe != nullptr) {
      context->pb = nullptr;
    } else if (OwnOutput()) {
      CloseMuxerIo(context);
    } else {
      CloseFileIo(context);
    }
  }

  void FinishTarget() {
    if (settings.pipe != nullptr) {
      settings.pipe->Flush();
      Check(context->pb->error, Path(), "cannot be written");
      context->pb = nullptr;
      return;
    }
    Check(OwnOutput() ? FlushMuxerIo(context) : FlushFileIo(context), Path(), "cannot be written");
  }

  // The statistics over their placeholders: in the head a dry run or an
  // in-order file holds, else in the finished file; then the in-order file
  // checked against what the muxer wrote.
  void CompleteHead() {
    if (settings.dry != nullptr) {
      statistics.Fill(settings.dry->head(), Path());
    } else if (in_order) {
      statistics.Fill(in_order->head(), Path());
      Check(in_order->Finish(), Path(), "cannot be written");
    } else if (statistics.reserved()) {
      statistics.Fill(*settings.file);
    }
  }

  void Accept(HeldFrame frame) {
    TrackState& track = tracks[frame.track];
    const std::unique_ptr<AacEncoder>& encoder = track.encoder;
    AVStream* audio = track.audio;
    std::optional<HeldFrame>& last_video = track.last_video;
    if (!frame.video) {
      if (encoder && audio != nullptr) {
        encoder->Add(static_cast<int64_t>(frame.pts - settings.origin_pts), frame.data,
                     [this, &track](AVPacket* packet) { WriteEncoded(track, packet); });
      } else if (audio != nullptr) {
        WritePcm(track, frame);
      }
      return;
    }
    if (last_video) {
      track.last_video_duration = static_cast<int64_t>(frame.pts - last_video->pts);
      Write(track.video, *last_video, track.last_video_duration);
    }
    if (track.length_prefixed && frame.blank == 0 && !frame.prefixed) {
      ToLengthPrefixed(frame.data);
    }
    last_video = std::move(frame);
  }

  static int64_t AudioDuration(const TrackState& track, size_t bytes) {
    const uint64_t bytes_per_second = uint32_t{track.settings.wave.format.nAvgBytesPerSec};
    return bytes_per_second == 0 ? 0 : static_cast<int64_t>(bytes * 1000000 / bytes_per_second);
  }

  void WritePcm(TrackState& track, HeldFrame& frame) {
    int64_t& audio_end_us = track.audio_end_us;
    const int64_t at = static_cast<int64_t>(frame.pts - settings.origin_pts);
    if (settings.format != "matroska" && audio_end_us >= 0 && at - audio_end_us > kAudioBreakUs) {
      FillSilence(track, at);
    }
    const int64_t duration = AudioDuration(track, frame.Size());
    Write(track.audio, frame, duration);
    audio_end_us = std::max(audio_end_us, at + duration);
  }

  void FillSilence(TrackState& track, int64_t until_us) {
    int64_t& audio_end_us = track.audio_end_us;
    const WaveFormat& wave = track.settings.wave.format;
    const uint64_t block = std::max<uint64_t>(wave.nBlockAlign, 1);
    while (until_us - audio_end_us > kAudioBreakUs / 2) {
      const int64_t span = std::min(until_us - audio_end_us, kSilenceChunkUs);
      HeldFrame silence{
          false, settings.origin_pts + static_cast<uint64_t>(audio_end_us), {}, false};
      const uint64_t bytes = static_cast<uint64_t>(span) * uint32_t{wave.nAvgBytesPerSec} / 1000000;
      silence.data.assign(std::max(bytes / block, uint64_t{1}) * block, 0);
      const int64_t duration = AudioDuration(track, silence.data.size());
      Write(track.audio, silence, duration);
      audio_end_us += duration;
    }
  }

  // The shared zeros, at least size bytes and libav's padding; none when
  // out of memory.
  AVBufferRef* ZerosOf(size_t size) {
    if (zeros.buffer == nullptr ||
        static_cast<size_t>(zeros.buffer->size) < size + AV_INPUT_BUFFER_PADDING_SIZE) {
      // Packets still queued keep the smaller one alive.
      AvUtil().av_buffer_unref(&zeros.buffer);
      zeros.buffer = AvUtil().av_buffer_allocz(size + AV_INPUT_BUFFER_PADDING_SIZE);
    }
    return zeros.buffer;
  }

  // The frame's bytes as a buffer the muxer may keep while it interleaves,
  // without copying them: a dry run's zeros, else the frame's own bytes,
  // moved into it.
  AVBufferRef* BufferOf(HeldFrame& frame) {
    const size_t size = frame.Size();
    if (frame.data.empty() && frame.blank > 0) {
      AVBufferRef* blank = ZerosOf(size);
      return blank != nullptr ? AvUtil().av_buffer_ref(blank) : nullptr;
    }
    auto bytes = std::make_unique<std::vector<uint8_t>>(std::move(frame.data));
    frame.data.clear();
    bytes->resize(size + AV_INPUT_BUFFER_PADDING_SIZE);  // zeroed, as libav wants it
    AVBufferRef* buffer = AvUtil().av_buffer_create(
        bytes->data(), bytes->size(),
        [](void* owned, uint8_t*) { delete static_cast<std::vector<uint8_t>*>(owned); },
        bytes.get(), 0);
    if (buffer != nullptr) {
      bytes.release();
    }
    return buffer;
  }

  void Write(AVStream* stream, HeldFrame& frame, int64_t duration) {
    StopIfInterrupted();
    const size_t size = frame.Size();
    const int64_t end_us = static_cast<int64_t>(frame.pts - settings.origin_pts) + duration;
    if (layout) {
      Lay(stream, frame, duration, end_us);
      return;
    }
    AVPacket* packet = AvCodec().av_packet_alloc();
    if (packet == nullptr) {
      throw std::runtime_error(Path() + ": out of memory");
    }
    // Counted first: the muxer may be done with the bytes when it returns.
    packet->buf = BufferOf(frame);
    if (packet->buf == nullptr) {
      AvCodec().av_packet_free(&packet);
      throw std::runtime_error(Path() + ": out of memory");
    }
    packet->data = packet->buf->data;
    packet->size = static_cast<int>(size);
    statistics.Count(stream, {packet->data, size}, end_us);
    packet->pts = packet->dts = static_cast<int64_t>(frame.pts - settings.origin_pts);
    packet->duration = duration;
    packet->flags = frame.key ? AV_PKT_FLAG_KEY : 0;
    packet->stream_index = stream->index;
    AvCodec().av_packet_rescale_ts(packet, kMicroseconds, stream->time_base);
    // A lone stream needs no interleaving.
    const int result = context->nb_streams == 1
                           ? AvFormat().av_write_frame(context, packet)
                           : AvFormat().av_interleaved_write_frame(context, packet);
    AvCodec().av_packet_free(&packet);
    Check(result, Path(), "cannot write a frame");
  }

  void WriteEncoded(const TrackState& track, AVPacket* packet) {
    packet->stream_index = track.audio->index;
    AvCodec().av_packet_rescale_ts(packet, track.encoder->TimeBase(), track.audio->time_base);
    statistics.Count(track.audio, {packet->data, static_cast<size_t>(packet->size)},
                     AvUtil().av_rescale_q(packet->pts + packet->duration, track.audio->time_base,
                                           kMicroseconds));
    Check(AvFormat().av_interleaved_write_frame(context, packet), Path(), "cannot write a frame");
  }

  void Hold(HeldFrame frame) {
    if (opened) {
      Accept(std::move(frame));
      return;
    }
    TrackState& track = tracks[frame.track];
    track.saw_audio = track.saw_audio || !frame.video;
    track.held_videos += frame.video ? 1 : 0;
    held.push_back(std::move(frame));
    if (ReadyToOpen()) {
      Open();
    }
  }

  // Once every track has shown whether it has audio, or enough is held.
  bool ReadyToOpen() const {
    size_t videos = 0;
    bool all_known = true;
    for (const TrackState& track : tracks) {
      videos += track.held_videos;
      all_known = all_known && (track.saw_audio || track.held_videos >= kMaxHeldVideoFrames);
    }
    return all_known || videos >= kMaxHeldVideoFrames * tracks.size();
  }

  void FinishTrack(TrackState& track) {
    if (track.encoder && track.audio != nullptr) {
      track.encoder->Finish([this, &track](AVPacket* packet) { WriteEncoded(track, packet); });
    }
    if (track.last_video) {
      Write(track.video, *track.last_video, track.last_video_duration);
      track.last_video.reset();
    }
  }

  void Text(size_t index, const Cue& cue) {
    if (!settings.telemetry) {
      return;
    }
    if (opened) {
      WriteCue(tracks[index], cue);
    } else {
      tracks[index].held_cues.push_back(cue);
    }
  }
};

// Frames for one track of a file with several.
class AvMuxer::TrackSink : public FrameSink {
 public:
  TrackSink(State& state, size_t index) : state_(state), index_(index) {}
  void Video(uint64_t pts, std::span<const uint8_t> data, bool key) override {
    HeldFrame frame{true, pts, {}, key, index_};
    if (!WantsVideoBytes()) {
      frame.blank = LengthPrefixedSize(data);
      state_.Hold(std::move(frame));
      return;
    }
    if (state_.opened && state_.tracks[index_].length_prefixed) {
      frame.data = LengthPrefixedCopy(data);  // one copy, not two
      frame.prefixed = true;
      state_.Hold(std::move(frame));
      return;
    }
    // Room for the padding that libav's readers of a packet may touch.
    frame.data.reserve(data.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    frame.data.assign(data.begin(), data.end());
    state_.Hold(std::move(frame));
  }
  void Audio(uint64_t pts, std::span<const uint8_t> data) override {
    if (TakesAudio()) {
      if (WantsAudioBytes()) {
        state_.Hold({false, pts, {data.begin(), data.end()}, false, index_});
      } else {
        state_.Hold({false, pts, {}, false, index_, data.size()});
      }
    }
  }
  // The encoder needs the samples themselves; a dry run of PCM their sizes.
  bool WantsAudioBytes() const override {
    return !(state_.Dry() && !state_.tracks[index_].encoder);
  }
  void AudioSize(uint64_t pts, uint64_t size) override {
    if (WantsAudioBytes()) {
      FrameSink::AudioSize(pts, size);
    }
    if (TakesAudio()) {
      state_.Hold({false, pts, {}, false, index_, size});
    }
  }
  void Gps(const GpsPoint&) override {}
  bool TakesAudio() const {
    const TrackState& track = state_.tracks[index_];
    return track.settings.audio != AudioMode::kNone && (track.Started() || state_.opened);
  }
  // The first frames give the stream its parameter sets, and a stream
  // without an avcC record is searched by the muxer for its start codes.
  bool WantsVideoBytes() const override {
    return !(state_.Dry() && state_.opened && state_.tracks[index_].length_prefixed);
  }
  void VideoSize(uint64_t pts, uint64_t size, bool key) override {
    if (WantsVideoBytes()) {
      FrameSink::VideoSize(pts, size, key);
    }
    HeldFrame frame{true, pts, {}, key, index_};
    frame.blank = size;
    state_.Hold(std::move(frame));
  }

 private:
  State& state_;
  size_t index_;
};

AvMuxer::AvMuxer(MuxSettings settings) : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  std::vector<MuxTrack> tracks = state_->settings.tracks;
  if (tracks.empty()) {
    tracks.push_back({state_->settings.audio, state_->settings.wave, "", {}});
  }
  for (size_t i = 0; i < tracks.size(); ++i) {
    state_->tracks.emplace_back().settings = tracks[i];
    state_->sinks.push_back(std::make_unique<TrackSink>(*state_, i));
    if (tracks[i].audio == AudioMode::kAac) {
      QuietAvLog();
      state_->MakeEncoder(state_->tracks.back());
    }
  }
}

AvMuxer::~AvMuxer() {
  if (state_->context != nullptr) {
    state_->CloseTarget();
    AvFormat().avformat_free_context(state_->context);
  }
}

void AvMuxer::Video(uint64_t pts, std::span<const uint8_t> data, bool key) {
  state_->sinks.front()->Video(pts, data, key);
}

void AvMuxer::Audio(uint64_t pts, std::span<const uint8_t> data) {
  state_->sinks.front()->Audio(pts, data);
}

bool AvMuxer::WantsVideoBytes() const {
  return state_->sinks.front()->WantsVideoBytes();
}

void AvMuxer::VideoSize(uint64_t pts, uint64_t size, bool key) {
  state_->sinks.front()->VideoSize(pts, size, key);
}

bool AvMuxer::WantsAudioBytes() const {
  return state_->sinks.front()->WantsAudioBytes();
}

void AvMuxer::AudioSize(uint64_t pts, uint64_t size) {
  state_->sinks.front()->AudioSize(pts, size);
}

FrameSink& AvMuxer::Track(size_t index) {
  return *state_->sinks.at(index);
}

void AvMuxer::Finish() {
  State& s = *state_;
  if (!s.opened && s.held.empty()) {
    throw std::runtime_error(s.Path() + ": nothing to write: no key frame in the range");
  }
  if (!s.opened) {
    s.Open();
  }
  for (TrackState& track : s.tracks) {
    s.FinishTrack(track);
  }
  if (s.layout) {
    if (const std::optional<uint64_t> end = s.layout->Complete(s.settings.dry->head())) {
      s.settings.dry->LaidOut(*end);
    } else {
      s.settings.dry->Decline();
    }
  } else {
    Check(AvFormat().av_write_trailer(s.context), s.Path(), "cannot finish the file");
  }
  s.FinishTarget();
  s.CompleteHead();
}

void AvMuxer::Text(const Cue& cue, size_t track) {
  state_->Text(track, cue);
}

}  // namespace quodex::cli::inline media
