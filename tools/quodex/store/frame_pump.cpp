#include "store/frame_pump.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "h264.h"
#include "store/fragment_map.h"
#include "store/frame_stats.h"
#include "store/stored_fragment.h"
#include "times.h"

namespace quodex::cli::inline store {

namespace {

constexpr uint64_t kMicros = 1000000;
// How far before its recorded end a fragment's last frame lies when it ends
// as recorded: the last frame's own length, with room for a slow frame rate.
constexpr int64_t kEndSlackUs = 200000;

bool InFragment(const StreamFrame& frame, const FragmentEntry& fragment) {
  const auto second = static_cast<int64_t>(frame.pts / kMicros);
  return second >= fragment.start_second && second <= fragment.EndSecond();
}

const char* KindName(int kind) {
  return kind == QUODEX_FRAME_AUDIO      ? "an audio frame"
         : kind == QUODEX_FRAME_POSITION ? "a GPS frame"
                                         : "a video frame";
}

std::string RootOf(const std::string& path) {
  const size_t file_at = path.rfind('\\');
  const size_t day_at = file_at == std::string::npos || file_at == 0
                            ? std::string::npos
                            : path.rfind('\\', file_at - 1);
  return day_at == std::string::npos ? path : path.substr(0, day_at);
}

struct FrameId {
  uint64_t pts = 0;
  int kind = 0;
};

// What an export met of the store's damage: warnings, and the fragments'
// places in their data files, read only once something is wrong.
class DamageLog {
 public:
  DamageLog(PumpCounts* counts, const StoreLayout* layout, bool quiet = false)
      : counts_(counts), layout_(layout), quiet_(quiet) {}

  void Warn(const FragmentEntry& fragment, const std::string& text) {
    if (quiet_) {
      return;
    }
    FragmentMap* map = MapOf(fragment);
    const std::string line =
        fragment.path + (map ? " (" + map->Name() + ")" : std::string()) + ": " + text;
    PrintWarning(line);
    counts_->warnings.push_back(line);
  }

  // A fragment full of stray frames gives a few lines and a count, not one
  // line a frame.
  // After is the intact frame read before it, which tells it from others
  // with the same stray time stamp.
  void Dropped(const FragmentEntry& fragment, const FrameId& frame,
               const std::optional<FrameId>& after, const std::string& why) {
    ++counts_->dropped;
    if (++dropped_[KeyOf(fragment)] <= kDropsNamed) {
      Warn(fragment,
           std::string("dropped ") + KindName(frame.kind) + At(fragment, frame, after) + " " + why);
    }
  }

  // Named whatever the count of stray frames: it is why the export lacks a
  // frame that reads as intact.
  void DroppedCut(const FragmentEntry& fragment, const FrameId& frame,
                  const std::optional<FrameId>& after) {
    ++counts_->dropped;
    Warn(fragment, std::string("dropped ") + KindName(frame.kind) + At(fragment, frame, after) +
                       " that runs up to the unreadable data: its end may be part of it");
  }

  void Lost(LostSpan span) { counts_->lost.push_back(std::move(span)); }

  // The store of the fragments read next, when a plan joins several.
  void UseLayout(const StoreLayout* layout) {
    if (layout != nullptr) {
      layout_ = layout;
    }
  }

  void EndOf(const FragmentEntry& fragment) {
    const auto it = dropped_.find(KeyOf(fragment));
    if (it != dropped_.end() && it->second > kDropsNamed) {
      Warn(fragment, "dropped " + std::to_string(it->second - kDropsNamed) +
                         " more frames whose time stamps do not fit");
    }
  }

  std::string At(const FragmentEntry& fragment, const FrameId& frame,
                 const std::optional<FrameId>& after) {
    FragmentMap* map = MapOf(fragment);
    const auto offset = map ? OffsetIn(*map, frame, after) : std::nullopt;
    return offset ? " at offset " + std::to_string(*offset) : "";
  }

  static std::optional<uint64_t> OffsetIn(FragmentMap& map, const FrameId& frame,
                                          const std::optional<FrameId>& after) {
    const auto previous = after ? map.OffsetOf(after->pts, after->kind) : std::nullopt;
    return map.OffsetOf(frame.pts, frame.kind, previous ? *previous + 1 : 0);
  }

  FragmentMap* MapOf(const FragmentEntry& fragment) {
    auto [it, fresh] = maps_.try_emplace(KeyOf(fragment));
    if (fresh) {
      if (layout_ == nullptr) {
        read_layout_ = ReadStoreLayout(RootOf(fragment.path));
        layout_ = &*read_layout_;
      }
      it->second = FragmentMap::Of(*layout_, fragment);
    }
    return it->second.get();
  }

 private:
  static constexpr size_t kDropsNamed = 5;

  static std::string KeyOf(const FragmentEntry& fragment) {
    return fragment.path + '#' + std::to_string(fragment.channel) + '#' +
           std::to_string(fragment.same_second_rank);
  }

  PumpCounts* counts_;
  const StoreLayout* layout_;
  bool quiet_;  // a fragment read ahead: said when it is read in turn, if ever
  std::optional<StoreLayout> read_layout_;
  std::map<std::string, std::unique_ptr<FragmentMap>> maps_;
  std::map<std::string, size_t> dropped_;
};

// Reads one fragment and keeps its damage out of the export. A lone frame
// whose time stamp lies outside the fragment is dropped; two in a row, or an
// end before the fragment's, mean unreadable data, after which reading
// resumes at the next key frame in the fragment's key-frame index. Each
// frame is held back until the next one reads: the frame just before
// unreadable data is dropped, since the junk may have overwritten its end
// and there is no checksum to tell; an evidence copy is better a frame
// short than carrying bytes the recorder never wrote, which a decoder turns
// into a broken picture.
class FragmentGuard {
 public:
  FragmentGuard(const FragmentEntry& fragment, FragmentReader& reader, DamageLog& log)
      : fragment_(fragment), reader_(reader), log_(log) {}

  // The next frame fit for the export, valid until the next call; false at
  // the fragment's end.
  bool Next(StreamFrame* frame) {
    while (!ended_) {
      StreamFrame read;
      if (!reader_.Next(&read)) {
        if (!Resume(true)) {
          DropSuspect();
          ended_ = true;
        }
      } else if (InFragment(read, fragment_)) {
        DropSuspect();
        const bool give = held_.has_value();
        if (give) {
          Give(frame);
        }
        Hold(read);
        if (give) {
          return true;
        }
      } else if (!suspect_) {
        suspect_ = FrameId{read.pts, read.kind};
        suspect_after_ = last_good_;
      } else if (!Resume(false)) {
        ended_ = true;
      }
    }
    if (!held_) {
      return false;
    }
    Give(frame);
    return true;
  }

  // The intact frame read before the one Next gave last.
  const std::optional<FrameId>& previous_good() const { return previous_good_; }

 private:
  // What a resume skips, as written in its warning and kept for the sidecar.
  struct Loss {
    LostSpan span;
    bool drop_held = false;
    std::string text;
  };

  void Hold(const StreamFrame& frame) {
    held_bytes_.assign(frame.data, frame.data + frame.size);
    held_ = frame;
    held_->data = held_bytes_.data();
    held_before_ = last_good_;
    last_good_ = FrameId{frame.pts, frame.kind};
  }

  void Give(StreamFrame* frame) {
    std::swap(given_bytes_, held_bytes_);
    *frame = *held_;
    frame->data = given_bytes_.data();
    previous_good_ = held_before_;
    kept_ = FrameId{held_->pts, held_->kind};
    held_.reset();
  }

  void DropSuspect() {
    if (suspect_) {
      log_.Dropped(fragment_, *suspect_, suspect_after_,
                   "whose time stamp (" + std::to_string(suspect_->pts) +
                       ") lies outside the fragment's time range");
      suspect_.reset();
    }
  }

  int64_t EndUs() const {
    return fragment_.start_second * static_cast<int64_t>(kMicros) +
           int64_t{fragment_.duration_ms} * 1000;
  }

  // A normal end: nothing suspect, and the last frame a few frames at most
  // before the fragment's recorded end. Any earlier end has the data file
  // looked at, which tells lost frames from a recorder's late end time.
  bool EndsAsRecorded() const {
    return !suspect_ && last_good_ &&
           static_cast<int64_t>(last_good_->pts) + kEndSlackUs >= EndUs();
  }

  bool Resume(bool at_end) {
    if (at_end && EndsAsRecorded()) {
      return false;
    }
    FragmentMap* map = log_.MapOf(fragment_);
    if (map == nullptr) {
      return false;
    }
    const uint64_t after = std::max(last_good_ ? last_good_->pts : 0, resumed_at_);
    const std::string where = Unreadable(map);
    for (const MappedKeyFrame& key : map->key_frames()) {
      if (key.pts > after && key.pts > resumed_at_ && map->Readable(key)) {
        resumed_at_ = key.pts;
        if (reader_.SeekKeyFrame(key.pts)) {
          Loss loss = LossTo(*map, key.offset, key.pts);
          log_.Warn(fragment_, where + "; reading resumes at the key frame of " +
                                   LocalTextMs(fragment_.UtcOf(key.pts)) + " at offset " +
                                   std::to_string(key.offset) + loss.text);
          Record(std::move(loss));
          suspect_.reset();
          return true;
        }
      }
    }
    if (!at_end || suspect_ || map->UnreadableAfter(after, LastKind())) {
      Loss loss = LossTo(*map, std::nullopt, static_cast<uint64_t>(EndUs()));
      log_.Warn(fragment_,
                where + "; no key frame follows it: the rest of the fragment is lost" + loss.text);
      Record(std::move(loss));
      suspect_.reset();
    }
    return false;
  }

  // Counted from the data file's layout: the frames after the last one read
  // up to the one reading resumes at, those whose headers follow the
  // unreadable bytes found by their chain of headers, and those whose
  // headers the bytes hold from the time stamps around them.
  Loss LossTo(FragmentMap& map, std::optional<uint64_t> resume_offset, uint64_t until_pts) {
    Loss loss;
    const auto last =
        last_good_ ? DamageLog::OffsetIn(map, *last_good_, held_before_) : std::nullopt;
    LostSpan& span = loss.span;
    span.path = fragment_.path;
    span.fragment = map.Name();
    span.to_pts = until_pts;
    span.resumes_at = resume_offset;
    if (!last_good_ || last) {
      const MappedLoss mapped = map.LossAfter(last, resume_offset, until_pts);
      span.frames = mapped.frames;
      span.inferred = mapped.inferred;
      span.unreadable_at = mapped.unreadable_at;
      loss.drop_held = held_ && mapped.last_cut;
    }
    if (loss.drop_held) {
      span.damaged = LostSpan::Damaged{held_->pts, held_->kind, last, fragment_.UtcOf(held_->pts)};
    }
    const std::optional<FrameId> kept = held_ && !loss.drop_held ? last_good_ : kept_;
    span.from_pts = kept ? kept->pts : static_cast<uint64_t>(fragment_.start_second) * kMicros;
    span.from_utc_us = fragment_.UtcOf(span.from_pts);
    span.to_utc_us = fragment_.UtcOf(span.to_pts);
    if (span.frames.Total() > 0) {
      loss.text = "; " + LostText(span.frames, span.to_pts - std::min(span.from_pts, span.to_pts));
    }
    return loss;
  }

  void Record(Loss loss) {
    if (loss.drop_held) {
      log_.DroppedCut(fragment_, FrameId{held_->pts, held_->kind}, held_before_);
      held_.reset();
    }
    log_.Lost(std::move(loss.span));
  }

  int LastKind() const { return last_good_ ? last_good_->kind : 0; }

  std::string Unreadable(FragmentMap* map) {
    const auto offset =
        last_good_ ? map->UnreadableAfter(last_good_->pts, last_good_->kind) : std::nullopt;
    std::string text = "unreadable data";
    if (offset) {
      text += " at offset " + std::to_string(*offset);
    }
    if (last_good_) {
      text += " after the frame of " + LocalTextMs(fragment_.UtcOf(last_good_->pts));
    }
    return text;
  }

  const FragmentEntry& fragment_;
  FragmentReader& reader_;
  DamageLog& log_;
  std::optional<FrameId> suspect_;
  std::optional<FrameId> suspect_after_;
  std::optional<FrameId> previous_good_;
  std::optional<FrameId> last_good_;
  // The frame read last, not yet given, in bytes of its own; the one given
  // last, whose bytes the caller still reads.
  std::optional<StreamFrame> held_;
  std::vector<uint8_t> held_bytes_;
  std::vector<uint8_t> given_bytes_;
  std::optional<FrameId> held_before_;
  std::optional<FrameId> kept_;  // the last frame given
  uint64_t resumed_at_ = 0;
  bool ended_ = false;
};

// A time before the fragment's first key frame starts at its beginning.
void PositionAt(FragmentReader& reader, const ChannelPlan& plan) {
  if (!plan.from_us || !reader.SeekKeyFrame(plan.fragments.front().PtsOf(*plan.from_us))) {
    reader.Rewind();
  }
}

std::shared_ptr<FragmentReader> ReaderOf(const ChannelPlan& plan, size_t i) {
  if (i == 0 && plan.first_reader != nullptr) {
    return plan.first_reader;
  }
  return OpenPlanned(plan, i);
}

// A frame read ahead, summed up: a video frame by its size in the output,
// audio by its size unless the sink wants its bytes, the others with their
// bytes.
struct SizedFrame {
  uint64_t pts = 0;
  int kind = 0;
  bool key = false;
  uint64_t size = 0;
  std::vector<uint8_t> bytes;
  bool IsVideo() const { return kind == QUODEX_FRAME_VIDEO_KEY || kind == QUODEX_FRAME_VIDEO; }
};

struct SizedFragment {
  bool read = false;  // else read it in turn
  std::vector<SizedFrame> frames;
  size_t Memory() const {
    size_t bytes = frames.capacity() * sizeof(SizedFrame);
    for (const SizedFrame& frame : frames) {
      bytes += frame.bytes.capacity();
    }
    return bytes;
  }
};

// The first fragment's video frames kept with their bytes: the muxer takes
// its parameter sets from them and holds them until it opens the file.
constexpr size_t kFirstVideosKept = 120;

// A fragment through its data file, guarded as in turn: the same frames,
// each summed up.
SizedFragment ReadSized(const ChannelPlan& plan, size_t i, const VideoSizer& sizer,
                        bool audio_bytes, const std::atomic<bool>& stop) {
  SizedFragment sized;
  const FragmentEntry& fragment = plan.fragments[i];
  const StoreLayout* layout = plan.LayoutOf(i);
  std::unique_ptr<FragmentSource> source =
      layout == nullptr ? nullptr : OpenStoredSource(*layout, fragment);
  if (source == nullptr) {
    return sized;
  }
  FragmentReader reader(std::move(source));
  size_t videos_kept = 0;
  if (i == 0) {
    PositionAt(reader, plan);
    videos_kept = kFirstVideosKept;
  }
  PumpCounts counts;
  DamageLog log(&counts, layout, true);
  FragmentGuard guard(fragment, reader, log);
  StreamFrame frame;
  while (!stop && guard.Next(&frame)) {
    SizedFrame& kept = sized.frames.emplace_back();
    kept.pts = frame.pts;
    kept.kind = frame.kind;
    const std::span<const uint8_t> data(frame.data, frame.size);
    if (frame.IsVideo()) {
      kept.key = h264::IsKeyFrame(data);
      kept.size = sizer(data);
      if (videos_kept > 0) {
        --videos_kept;
        kept.bytes.assign(data.begin(), data.end());
      }
    } else {
      kept.size = frame.size;
      if (audio_bytes || frame.kind != QUODEX_FRAME_AUDIO) {
        kept.bytes.assign(data.begin(), data.end());
      }
    }
  }
  sized.read = !stop;
  return sized;
}

// Reads the plan's fragments on a few threads, a bounded way ahead of the
// one taken last.
class ReadAhead {
 public:
  ReadAhead(const ChannelPlan& plan, const VideoSizer& sizer, bool audio_bytes)
      : plan_(plan), sizer_(sizer), audio_bytes_(audio_bytes), slots_(plan.fragments.size()) {
    // Half the machine: the sources are hashed beside it.
    const size_t cores = std::max(std::thread::hardware_concurrency(), 4u);
    const size_t threads = std::min({plan.fragments.size(), cores / 2, kThreads});
    for (size_t t = 0; t < threads; ++t) {
      threads_.emplace_back([this] { Work(); });
    }
  }
  ~ReadAhead() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  SizedFragment Take(size_t i) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slots_[i].has_value(); });
    SizedFragment taken = std::move(*slots_[i]);
    slots_[i].reset();
    held_ -= std::min(held_, taken.Memory());
    taken_ = i;
    changed_.notify_all();
    return taken;
  }

 private:
  static constexpr size_t kThreads = 8;
  // Sizes alone are a few bytes a frame: far enough ahead that the readers
  // do not wait while the muxer first loads its libraries, within a bound
  // that keeps memory flat however long the range.
  static constexpr size_t kAhead = 48;
  static constexpr size_t kAheadBytes = size_t{16} << 20;

  void Work() {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return stop_ || next_ >= slots_.size() ||
                 (next_ <= taken_ + kAhead && held_ < kAheadBytes);
        });
        if (stop_ || next_ >= slots_.size()) {
          return;
        }
        i = next_++;
      }
      SizedFragment sized;
      try {
        sized = ReadSized(plan_, i, sizer_, audio_bytes_, stop_);
      } catch (const std::exception&) {
        sized = {};  // read in turn, which meets the trouble itself
      }
      {
        const std::lock_guard lock(mutex_);
        held_ += sized.Memory();
        slots_[i] = std::move(sized);
      }
      changed_.notify_all();
    }
  }

  const ChannelPlan& plan_;
  const VideoSizer& sizer_;
  const bool audio_bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<SizedFragment>> slots_;
  size_t next_ = 0;
  size_t taken_ = 0;
  size_t held_ = 0;  // the memory of the fragments read and not yet taken
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;  // last: they start with the members above in place
};

class Pump {
 public:
  Pump(const ChannelPlan& plan, FrameSink& sink, Progress& progress,
       const VideoSizer* sizer = nullptr, const std::function<void()>* reading = nullptr)
      : plan_(plan),
        sink_(sink),
        progress_(progress),
        log_(&counts_, plan.layout),
        sizer_(sizer),
        reading_(reading) {}

  PumpCounts Run() {
    std::optional<ReadAhead> ahead;
    if (sizer_ != nullptr) {
      ahead.emplace(plan_, *sizer_, sink_.WantsAudioBytes());
      if (reading_ != nullptr && *reading_) {
        (*reading_)();
      }
    }
    for (size_t i = 0; i < plan_.fragments.size() && !done_; ++i) {
      log_.UseLayout(plan_.LayoutOf(i));
      if (ahead) {
        SizedFragment sized = ahead->Take(i);
        // The first goes with the bytes of its first frames.
        if (sized.read && (i == 0 || !sink_.WantsVideoBytes())) {
          ReadSizedFragment(plan_.fragments[i], sized, plan_.PlacedUs(i));
          continue;
        }
      }
      const std::shared_ptr<FragmentReader> reader = ReaderOf(plan_, i);
      if (i == 0) {
        PositionAt(*reader, plan_);
      }
      ReadFragment(plan_.fragments[i], *reader, plan_.PlacedUs(i));
    }
    progress_.Finish();
    return counts_;
  }

 private:
  void ReadFragment(const FragmentEntry& fragment, FragmentReader& reader, int64_t placed_us) {
    FragmentGuard guard(fragment, reader, log_);
    StreamFrame frame;
    while (!done_ && guard.Next(&frame)) {
      const std::optional<int64_t> at = Within(fragment, frame.pts, frame.IsVideo());
      if (!at) {
        continue;
      }
      if (GoesBack(frame.IsVideo(), frame.kind, *at + placed_us)) {
        log_.Dropped(fragment, {frame.pts, frame.kind}, guard.previous_good(),
                     "whose time stamp goes back (" + std::to_string(frame.pts) + ")");
        continue;
      }
      Deliver(frame, static_cast<uint64_t>(*at), placed_us);
    }
    log_.EndOf(fragment);
  }

  // As ReadFragment, over what was read ahead.
  void ReadSizedFragment(const FragmentEntry& fragment, const SizedFragment& sized,
                         int64_t placed_us) {
    for (const SizedFrame& frame : sized.frames) {
      if (done_) {
        break;
      }
      const std::optional<int64_t> at = Within(fragment, frame.pts, frame.IsVideo());
      if (!at) {
        continue;
      }
      if (GoesBack(frame.IsVideo(), frame.kind, *at + placed_us)) {
        ++counts_.dropped;
        continue;
      }
      const StreamFrame stored{frame.pts, frame.kind, frame.bytes.data(), frame.bytes.size()};
      Deliver(stored, static_cast<uint64_t>(*at), placed_us, &frame);
    }
  }

  // The frame's instant; none past the plan's end, where a video frame ends
  // the read.
  std::optional<int64_t> Within(const FragmentEntry& fragment, uint64_t pts, bool video) {
    const int64_t at = fragment.UtcOf(pts);
    if (plan_.to_us && at >= *plan_.to_us) {
      done_ = video;
      return std::nullopt;
    }
    return at;
  }

  // Per stream, on the instants the output shows: video strictly ascending,
  // audio and GPS never back.
  bool GoesBack(bool video, int kind, int64_t at) {
    const int stream = video ? 0 : kind;
    auto [it, fresh] = last_at_.try_emplace(stream, at);
    if (fresh) {
      return false;
    }
    if (at < it->second || (stream == 0 && at == it->second)) {
      return true;
    }
    it->second = at;
    return false;
  }

  // The sink gets the frame at its instant, moved where its fragment is
  // placed; a GPS fix keeps its instant and says how far it was moved.
  // Sized: the frame as read ahead, a video frame by its size alone.
  void Deliver(const StreamFrame& stored, uint64_t instant, int64_t placed_us,
               const SizedFrame* sized = nullptr) {
    StreamFrame frame = stored;
    frame.pts = instant + static_cast<uint64_t>(placed_us);
    const std::span<const uint8_t> data(frame.data, frame.size);
    if (frame.IsVideo()) {
      const bool key = sized ? sized->key : h264::IsKeyFrame(data);
      if (!counts_.first_pts && !key) {
        return;  // nothing decodes before the first key frame
      }
      counts_.first_pts = counts_.first_pts.value_or(frame.pts);
      if (sized && sized->bytes.empty()) {
        sink_.VideoSize(frame.pts, sized->size, key);
      } else {
        sink_.Video(frame.pts, data, key);
      }
      ++counts_.video;
      counts_.key_frames += key ? 1 : 0;
    } else if (!counts_.first_pts || frame.pts < *counts_.first_pts) {
      return;
    } else if (frame.kind == QUODEX_FRAME_AUDIO) {
      if (sized && sized->bytes.empty() && sized->size > 0) {
        sink_.AudioSize(frame.pts, sized->size);
      } else {
        sink_.Audio(frame.pts, data);
      }
      ++counts_.audio;
    } else {
      GpsPoint point = ToGpsPoint(frame);
      point.pts = instant;
      point.store_pts = stored.pts;
      point.placed_us = placed_us;
      sink_.Gps(point);
      ++counts_.gps;
    }
    counts_.last_pts = std::max(counts_.last_pts, frame.pts);
    progress_.Update(SecondsSince(frame.pts, *counts_.first_pts));
  }

  const ChannelPlan& plan_;
  FrameSink& sink_;
  Progress& progress_;
  PumpCounts counts_;
  DamageLog log_;
  std::map<int, int64_t> last_at_;
  bool done_ = false;
  const VideoSizer* sizer_;
  const std::function<void()>* reading_;
};

}  // namespace

FrameKinds PumpCounts::Lost() const {
  FrameKinds kinds;
  for (const LostSpan& span : lost) {
    kinds += span.frames;
  }
  return kinds;
}

uint64_t PumpCounts::LostUs() const {
  uint64_t us = 0;
  for (const LostSpan& span : lost) {
    us += span.to_pts - std::min(span.from_pts, span.to_pts);
  }
  return us;
}

std::string LostText(const FrameKinds& kinds, uint64_t us) {
  std::vector<std::string> parts;
  for (const auto& [count, name] : {std::pair{kinds.video, "video"},
                                    std::pair{kinds.audio, "audio"}, std::pair{kinds.gps, "GPS"}}) {
    if (count > 0) {
      parts.push_back(std::to_string(count) + " " + name);
    }
  }
  if (parts.empty()) {
    return "no frames";
  }
  std::string text = parts.front();
  for (size_t i = 1; i < parts.size(); ++i) {
    text += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(us) / 1e6);
  return text + (kinds.Total() == 1 ? " frame" : " frames") + " lost over " + seconds + " s";
}

void FrameSink::VideoSize(uint64_t, uint64_t, bool) {
  throw std::logic_error("this sink takes video frames with their bytes");
}

void FrameSink::AudioSize(uint64_t, uint64_t) {
  throw std::logic_error("this sink takes audio frames with their bytes");
}

PumpCounts PumpFrames(const ChannelPlan& plan, FrameSink& sink, Progress& progress) {
  return Pump(plan, sink, progress).Run();
}

PumpCounts PumpSizes(const ChannelPlan& plan, FrameSink& sink, Progress& progress,
                     const VideoSizer& sizer, const std::function<void()>& reading) {
  return Pump(plan, sink, progress, &sizer, &reading).Run();
}

uint64_t FirstKeyFramePts(const ChannelPlan& plan) {
  for (size_t i = 0; i < plan.fragments.size(); ++i) {
    const FragmentEntry& fragment = plan.fragments[i];
    const std::shared_ptr<FragmentReader> opened = ReaderOf(plan, i);
    FragmentReader& reader = *opened;
    if (i == 0) {
      PositionAt(reader, plan);
    }
    StreamFrame frame;
    while (reader.Next(&frame)) {
      if (frame.IsVideo() && InFragment(frame, fragment) &&
          h264::IsKeyFrame({frame.data, frame.size})) {
        return static_cast<uint64_t>(fragment.UtcOf(frame.pts));
      }
    }
  }
  return static_cast<uint64_t>(plan.fragments.front().start_utc_us);
}

std::shared_ptr<FragmentReader> OpenPlanned(const ChannelPlan& plan, size_t i) {
  const FragmentEntry& fragment = plan.fragments[i];
  const StoreLayout* layout = plan.LayoutOf(i);
  if (layout == nullptr) {
    return std::make_shared<FragmentReader>(fragment);
  }
  if (layout == plan.layout) {
    return std::make_shared<FragmentReader>(fragment, *layout);
  }
  std::unique_ptr<FragmentSource> source = OpenStoredSource(*layout, fragment);
  if (source == nullptr) {
    throw std::runtime_error(fragment.path + ": the fragment cannot be read from its data file");
  }
  return std::make_shared<FragmentReader>(std::move(source));
}

uint64_t StorePts(const ChannelPlan& plan, uint64_t instant) {
  const FragmentEntry* recording = &plan.fragments.front();
  for (const FragmentEntry& fragment : plan.fragments) {
    if (fragment.start_utc_us <= static_cast<int64_t>(instant)) {
      recording = &fragment;
    }
  }
  return recording->PtsOf(static_cast<int64_t>(instant));
}

GpsPoint ToGpsPoint(const StreamFrame& frame) {
  PositionDataBlock block{};
  std::memcpy(&block, frame.data, std::min(frame.size, sizeof block));
  GpsPoint point;
  point.pts = frame.pts;
  point.store_pts = frame.pts;
  point.latitude = double{block.gps.latitude};
  point.longitude = double{block.gps.longitude};
  point.speed_kmh = block.gps.speed / static_cast<double>(QUODEX_GPS_SPEED_SCALE);
  return point;
}

}  // namespace quodex::cli::inline store
