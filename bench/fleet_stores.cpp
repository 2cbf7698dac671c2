// The fleet: vehicles driving a street grid around Berlin's centre, each
// with a card a week of what its recorder filed: a data file a channel a
// day, fragments of a minute, a tiny H.264 stream (two frames a second, a
// key frame each second) on one or two channels and a GPS fix a second on
// the first. Every vehicle draws from its own generator seeded from the
// fleet's seed, so a fleet is the same for the same shape.
#include "fleet_stores.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store_builder.h"

namespace quodex::bench {

namespace {

namespace sb = quodex::storebuilder;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFleetStart = 1614556800;  // Monday 2021-03-01 00:00 on the recorders' clock
constexpr uint32_t kDaySeconds = 86400;
constexpr int kDaysPerCard = 7;
constexpr uint8_t kVideoFramesPerSecond = 2;
constexpr uint32_t kFragmentSeconds = 60;
constexpr const char* kZone = "Europe/Berlin";

// ---------------------------------------------------------------------------
// A tiny but real H.264 stream: constrained baseline, 64x48, every key frame
// a flat grey picture of intra 16x16 macroblocks without residual, every
// other frame one P slice that skips all macroblocks. A second of it costs a
// few dozen bytes, so that a fleet's cards are mostly frame headers and GPS.

constexpr uint32_t kMacroblocksWide = 4;
constexpr uint32_t kMacroblocksHigh = 3;
constexpr uint32_t kMacroblocks = kMacroblocksWide * kMacroblocksHigh;

class BitWriter {
 public:
  void Bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      Bit((value >> i) & 1U);
    }
  }
  void Bit(uint32_t bit) {
    current_ = static_cast<uint8_t>(current_ << 1 | bit);
    if (++used_ == 8) {
      bytes_.push_back(current_);
      current_ = 0;
      used_ = 0;
    }
  }
  // Exp-Golomb codes.
  void Ue(uint32_t value) {
    const uint32_t coded = value + 1;
    const int length = std::bit_width(coded);
    Bits(0, length - 1);
    Bits(coded, length);
  }
  void Se(int32_t value) {
    Ue(value > 0 ? static_cast<uint32_t>(2 * value - 1) : static_cast<uint32_t>(-2 * value));
  }
  // With the RBSP's stop bit and its alignment.
  Bytes Finish() {
    Bit(1);
    while (used_ != 0) {
      Bit(0);
    }
    return bytes_;
  }

 private:
  Bytes bytes_;
  uint8_t current_ = 0;
  int used_ = 0;
};

// A NAL unit behind a 4-byte start code, with emulation prevention bytes.
void AppendNal(Bytes& out, uint8_t header, const Bytes& rbsp) {
  out.insert(out.end(), {0, 0, 0, 1, header});
  int zeros = 0;
  for (const uint8_t byte : rbsp) {
    if (zeros >= 2 && byte <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
}

Bytes SequenceParameterSet() {
  BitWriter w;
  w.Bits(66, 8);    // baseline
  w.Bits(0xc0, 8);  // constraint sets 0 and 1: constrained baseline
  w.Bits(10, 8);    // level 1
  w.Ue(0);          // seq_parameter_set_id
  w.Ue(0);          // log2_max_frame_num_minus4
  w.Ue(2);          // picture order from frame_num: no B frames
  w.Ue(1);          // max_num_ref_frames
  w.Bit(0);
  w.Ue(kMacroblocksWide - 1);
  w.Ue(kMacroblocksHigh - 1);
  w.Bit(1);  // frame_mbs_only_flag
  w.Bit(1);  // direct_8x8_inference_flag
  w.Bit(0);  // no cropping
  w.Bit(1);  // VUI, for the frame rate of a bare stream
  w.Bits(0, 4);
  w.Bit(1);  // timing_info_present_flag
  w.Bits(1, 32);
  w.Bits(2U * kVideoFramesPerSecond, 32);
  w.Bit(1);  // fixed_frame_rate_flag
  w.Bits(0, 4);
  return w.Finish();
}

Bytes PictureParameterSet() {
  BitWriter w;
  w.Ue(0);
  w.Ue(0);
  w.Bit(0);  // CAVLC
  w.Bit(0);
  w.Ue(0);  // one slice group
  w.Ue(0);
  w.Ue(0);
  w.Bit(0);
  w.Bits(0, 2);
  w.Se(0);  // QP 26
  w.Se(0);
  w.Se(0);
  w.Bit(1);  // deblocking_filter_control_present_flag
  w.Bit(0);
  w.Bit(0);
  return w.Finish();
}

Bytes IdrSlice(uint32_t idr_pic_id) {
  BitWriter w;
  w.Ue(0);  // first_mb_in_slice
  w.Ue(7);  // I, every slice of the picture
  w.Ue(0);
  w.Bits(0, 4);  // frame_num
  w.Ue(idr_pic_id);
  w.Bit(0);  // no_output_of_prior_pics_flag
  w.Bit(0);  // long_term_reference_flag
  w.Se(0);   // slice_qp_delta
  w.Ue(1);   // no deblocking
  for (uint32_t i = 0; i < kMacroblocks; ++i) {
    w.Ue(3);   // I_16x16, DC prediction, no coded residual
    w.Ue(0);   // chroma DC prediction
    w.Se(0);   // mb_qp_delta
    w.Bit(1);  // the luma DC block: no coefficient
  }
  return w.Finish();
}

Bytes SkippedPSlice(uint32_t frame_num) {
  BitWriter w;
  w.Ue(0);
  w.Ue(5);  // P, every slice of the picture
  w.Ue(0);
  w.Bits(frame_num, 4);
  w.Bit(0);  // num_ref_idx_active_override_flag
  w.Bit(0);  // ref_pic_list_modification_flag_l0
  w.Bit(0);  // adaptive_ref_pic_marking_mode_flag
  w.Se(0);
  w.Ue(1);
  w.Ue(kMacroblocks);  // mb_skip_run over the whole picture
  return w.Finish();
}

// Access units as an encoder with access unit delimiters writes them; key
// frames repeat the parameter sets.
struct TinyVideo {
  Bytes key[2];  // idr_pic_id 0 and 1, taken in turn
  Bytes between[kVideoFramesPerSecond - 1];
};

// Filler data (ignored by decoders) after the slice, so that the access
// unit reaches bytes.
void PadTo(Bytes& unit, size_t bytes) {
  constexpr size_t kFillerOverhead = 6;  // start code, header, stop byte
  if (unit.size() + kFillerOverhead < bytes) {
    Bytes filler(bytes - unit.size() - kFillerOverhead, 0xff);
    filler.push_back(0x80);
    AppendNal(unit, 0x0c, filler);
  }
}

TinyVideo MakeTinyVideo(int kbits) {
  const size_t frame_bytes = static_cast<size_t>(kbits) * 1000 / 8 / kVideoFramesPerSecond;
  TinyVideo video;
  for (uint32_t id = 0; id < 2; ++id) {
    AppendNal(video.key[id], 0x09, {0x10});  // delimiter: I slices
    AppendNal(video.key[id], 0x67, SequenceParameterSet());
    AppendNal(video.key[id], 0x68, PictureParameterSet());
    AppendNal(video.key[id], 0x65, IdrSlice(id));
    PadTo(video.key[id], frame_bytes);
  }
  for (uint32_t n = 1; n < kVideoFramesPerSecond; ++n) {
    AppendNal(video.between[n - 1], 0x09, {0x30});  // delimiter: I and P slices
    AppendNal(video.between[n - 1], 0x41, SkippedPSlice(n));
    PadTo(video.between[n - 1], frame_bytes);
  }
  return video;
}

// ---------------------------------------------------------------------------
// Routes: a grid of streets a block apart around the centre; a vehicle picks
// a turn at each junction, cruises at 30 to 50 km/h, stops at some lights and
// now and then for a delivery halfway down a block.

constexpr double kCentreLatitude = 52.52;
constexpr double kCentreLongitude = 13.405;
constexpr double kMetresPerDegree = 111194.9;  // of latitude, on the mean sphere
constexpr double kBlockMetres = 250.0;
constexpr int kGridRadius = 10;      // junctions each way from the centre
constexpr double kAccelerate = 1.5;  // m/s a second
constexpr double kBrake = 2.0;
constexpr double kTurnSpeed = 15.0 / 3.6;

double MetresPerDegreeOfLongitude() {
  return kMetresPerDegree * std::cos(kCentreLatitude * 3.14159265358979323846 / 180.0);
}

// splitmix64: the same numbers on every platform and compiler.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(Next() % bound); }

 private:
  uint64_t state_;
};

struct Junction {
  int north = 0;  // blocks from the centre
  int east = 0;
};

constexpr int kStepNorth[4] = {1, 0, -1, 0};  // headings: north, east, south, west
constexpr int kStepEast[4] = {0, 1, 0, -1};

Junction Next(Junction at, int heading) {
  return {at.north + kStepNorth[heading], at.east + kStepEast[heading]};
}

bool OnGrid(Junction at) {
  return std::abs(at.north) <= kGridRadius && std::abs(at.east) <= kGridRadius;
}

struct Fix {
  uint32_t reading = 0;  // store second count
  float latitude = 0;
  float longitude = 0;
  uint16_t speed_kmh = 0;
};

class Driver {
 public:
  explicit Driver(uint64_t seed) : random_(seed) {
    heading_ = static_cast<int>(random_.Below(4));
    EnterBlock();
  }

  // The fix at reading, then a second's driving.
  Fix Step(uint32_t reading) {
    Fix fix{reading, 0, 0, static_cast<uint16_t>(std::lround(speed_ * 3.6))};
    const double along = offset_ / kBlockMetres;
    // A metre or so of receiver noise, also while standing.
    const double noise_north = (random_.Uniform() + random_.Uniform() - 1.0) * 1.5;
    const double noise_east = (random_.Uniform() + random_.Uniform() - 1.0) * 1.5;
    fix.latitude = static_cast<float>(
        kCentreLatitude +
        ((from_.north + kStepNorth[heading_] * along) * kBlockMetres + noise_north) /
            kMetresPerDegree);
    fix.longitude = static_cast<float>(
        kCentreLongitude +
        ((from_.east + kStepEast[heading_] * along) * kBlockMetres + noise_east) /
            MetresPerDegreeOfLongitude());
    if (wait_ > 0) {
      --wait_;
    } else {
      Drive();
    }
    return fix;
  }

  // Parked between stretches and overnight: it sets off from rest.
  void Park() {
    speed_ = 0;
    wait_ = 0;
  }

 private:
  void Drive() {
    const bool delivering = delivery_at_ >= 0;
    const double ahead = (delivering ? delivery_at_ : kBlockMetres) - offset_;
    double wanted = cruise_;
    if (delivering || stop_at_end_) {
      wanted = std::min(wanted, std::sqrt(2 * kBrake * ahead));
    } else if (next_heading_ != heading_) {
      wanted = std::min(wanted, std::sqrt(kTurnSpeed * kTurnSpeed + 2 * kBrake * ahead));
    }
    speed_ = std::clamp(wanted, std::max(0.0, speed_ - kBrake), speed_ + kAccelerate);
    offset_ += speed_;
    if (delivering && offset_ >= delivery_at_) {
      offset_ = delivery_at_;
      speed_ = 0;
      wait_ = delivery_wait_;
      delivery_at_ = -1;
    } else if (offset_ >= kBlockMetres) {
      const bool stop = stop_at_end_;
      const uint32_t red = light_wait_;
      offset_ = stop ? 0 : std::min(offset_ - kBlockMetres, kBlockMetres / 2);
      from_ = Next(from_, heading_);
      heading_ = next_heading_;
      EnterBlock();
      if (stop) {
        speed_ = 0;
        wait_ = red;
      }
    }
  }

  // Decides the block just entered: its speed, stops and the turn after it.
  void EnterBlock() {
    cruise_ = (30.0 + 20.0 * random_.Uniform()) / 3.6;
    stop_at_end_ = random_.Uniform() < 0.3;
    light_wait_ = 8 + random_.Below(45);
    delivery_at_ = random_.Uniform() < 0.06 ? (0.2 + 0.6 * random_.Uniform()) * kBlockMetres : -1;
    delivery_wait_ = 60 + random_.Below(240);
    const Junction end = Next(from_, heading_);
    const int turns[3] = {heading_, (heading_ + 3) % 4, (heading_ + 1) % 4};
    const double weights[3] = {0.6, 0.2, 0.2};
    double total = 0;
    for (int i = 0; i < 3; ++i) {
      total += OnGrid(Next(end, turns[i])) ? weights[i] : 0;
    }
    next_heading_ = (heading_ + 2) % 4;  // a dead end of the grid: back
    double pick = random_.Uniform() * total;
    for (int i = 0; i < 3 && total > 0; ++i) {
      if (!OnGrid(Next(end, turns[i]))) {
        continue;
      }
      next_heading_ = turns[i];
      if ((pick -= weights[i]) < 0) {
        break;
      }
    }
  }

  Random random_;
  Junction from_;  // the block runs from here along heading_
  int heading_ = 0;
  int next_heading_ = 0;
  double offset_ = 0;  // metres along the block
  double speed_ = 0;   // m/s
  double cruise_ = 0;
  bool stop_at_end_ = false;
  uint32_t light_wait_ = 0;
  double delivery_at_ = -1;
  uint32_t delivery_wait_ = 0;
  uint32_t wait_ = 0;
};

// ---------------------------------------------------------------------------
// Ground truth: every pass of a vehicle by a few watched junctions, as the
// fix nearest to it. A pass counts within kPassMetres, well inside the 50 m
// a find asks for, so that no distance formula can drop it.

constexpr double kPassMetres = 40.0;
constexpr Junction kWatched[] = {{0, 0}, {2, -3}, {-4, 1}, {5, 5}};
constexpr size_t kWatchedCount = std::size(kWatched);
constexpr uint32_t kPassWindowSeconds = 600;

struct Pass {
  int vehicle = 0;
  size_t junction = 0;
  Fix fix;
  double metres = 0;
};

// The coordinate as the library hands it out: six decimals of the float.
double AsRead(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%0.6f", static_cast<double>(value));
  return std::strtod(text, nullptr);
}

double JunctionLatitude(Junction j) {
  return kCentreLatitude + j.north * kBlockMetres / kMetresPerDegree;
}
double JunctionLongitude(Junction j) {
  return kCentreLongitude + j.east * kBlockMetres / MetresPerDegreeOfLongitude();
}

class PassWatch {
 public:
  explicit PassWatch(int vehicle) : vehicle_(vehicle) {}

  void See(const Fix& fix) {
    const double latitude = AsRead(fix.latitude);
    const double longitude = AsRead(fix.longitude);
    for (size_t j = 0; j < kWatchedCount; ++j) {
      const double north = (latitude - JunctionLatitude(kWatched[j])) * kMetresPerDegree;
      const double east =
          (longitude - JunctionLongitude(kWatched[j])) * MetresPerDegreeOfLongitude();
      const double metres = std::hypot(north, east);
      Open& open = open_[j];
      if (metres <= kPassMetres) {
        if (!open.has_value || metres < open.pass.metres) {
          open.pass = {vehicle_, j, fix, metres};
          open.has_value = true;
        }
      } else {
        Close(j);
      }
    }
  }
  // At the end of a stretch of recording.
  void CloseAll() {
    for (size_t j = 0; j < kWatchedCount; ++j) {
      Close(j);
    }
  }
  std::vector<Pass>& passes() { return passes_; }

 private:
  struct Open {
    Pass pass;
    bool has_value = false;
  };
  void Close(size_t j) {
    if (open_[j].has_value) {
      passes_.push_back(open_[j].pass);
      open_[j].has_value = false;
    }
  }

  int vehicle_;
  Open open_[kWatchedCount];
  std::vector<Pass> passes_;
};

// ---------------------------------------------------------------------------
// Days and cards.

struct Stretch {
  uint32_t start = 0;  // store second count
  uint32_t seconds = 0;
};

// A day's recording: from 07:00 plus the vehicle's place in the morning's
// departures, in two stretches around a break when the day is long enough.
std::vector<Stretch> DayPlan(int vehicle, int day, uint32_t recorded, Random& random) {
  uint32_t start = kFleetStart + static_cast<uint32_t>(day) * kDaySeconds + 7 * 3600 +
                   static_cast<uint32_t>(vehicle) * 131 % 3600;
  if (day > 0) {
    start += random.Below(300);
  }
  if (recorded < 3600) {
    return {{start, recorded}};
  }
  const uint32_t first = recorded / 2 / 60 * 60;
  return {{start, first}, {start + first + 1800 + random.Below(1800), recorded - first}};
}

sb::FrameSpec Frame(uint8_t type, uint32_t seconds, uint32_t microseconds, const Bytes& payload) {
  return {type, kVideoFramesPerSecond, seconds, microseconds, payload, {}};
}

Bytes GpsPayload(const Fix& fix) {
  Bytes payload(16, 0);
  payload[4] = static_cast<uint8_t>(fix.speed_kmh);
  payload[5] = static_cast<uint8_t>(fix.speed_kmh >> 8);
  std::memcpy(&payload[8], &fix.longitude, 4);
  std::memcpy(&payload[12], &fix.latitude, 4);
  return payload;
}

// One channel's data file of a day: fragments of a minute over each stretch;
// fixes (one a second, in order) go with the video where given.
sb::DataFileSpec DayFile(int32_t file_no, const std::vector<Stretch>& plan, const TinyVideo& video,
                         const std::vector<Fix>* fixes) {
  sb::DataFileSpec file;
  file.file_no = file_no;
  size_t next_fix = 0;
  for (const Stretch& stretch : plan) {
    for (uint32_t at = 0; at < stretch.seconds; at += kFragmentSeconds) {
      sb::FragmentSpec fragment;
      fragment.start_time = stretch.start + at;
      fragment.end_time = fragment.start_time + std::min(kFragmentSeconds, stretch.seconds - at);
      for (uint32_t second = fragment.start_time; second < fragment.end_time; ++second) {
        fragment.key_frames.push_back({static_cast<int>(fragment.frames.size()), 0, second, 0});
        fragment.frames.push_back(Frame(1, second, 0, video.key[second % 2]));
        if (fixes != nullptr) {
          fragment.frames.push_back(Frame(4, second, 0, GpsPayload((*fixes)[next_fix++])));
        }
        for (uint32_t n = 1; n < kVideoFramesPerSecond; ++n) {
          fragment.frames.push_back(
              Frame(2, second, n * (1000000 / kVideoFramesPerSecond), video.between[n - 1]));
        }
      }
      file.fragments.push_back(std::move(fragment));
    }
  }
  return file;
}

struct DaySummary {
  int day = 0;
  uint32_t first = 0;  // readings of the first and last fix
  uint32_t last = 0;
  size_t fixes = 0;
};

struct CardSummary {
  std::string path;  // under the fleet's folder
  int channels = 1;
  int data_files = 0;
  uint64_t bytes = 0;
  std::vector<DaySummary> days;
};

struct VehicleResult {
  std::string id;
  std::vector<CardSummary> cards;
  std::vector<Pass> passes;
  bool written = true;
};

struct Fleet {
  FleetShape shape;
  std::string out;
  TinyVideo video;
  uint32_t recorded_per_day = 0;
};

std::string VehicleId(int vehicle, int vehicles) {
  const size_t width = std::max<size_t>(3, std::to_string(vehicles).size());
  const std::string number = std::to_string(vehicle + 1);
  std::string id(1 + std::max(width, number.size()), '0');
  id.front() = 'V';
  id.replace(id.size() - number.size(), number.size(), number);
  return id;
}

bool WriteFile(const sb::DataFileSpec& file, const fs::path& card, CardSummary& summary) {
  const fs::path path = card / sb::DataFileName(file.file_no);
  if (!sb::WriteDataFile(file, path.string())) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  summary.bytes += fs::file_size(path);
  ++summary.data_files;
  return true;
}

VehicleResult DriveVehicle(const Fleet& fleet, int vehicle) {
  VehicleResult result;
  result.id = VehicleId(vehicle, fleet.shape.vehicles);
  const uint64_t seed = fleet.shape.seed * 0x100000001b3ULL + static_cast<uint64_t>(vehicle);
  Driver driver(Random(seed).Next());
  Random days(Random(~seed).Next());
  PassWatch watch(vehicle);
  const int channels = vehicle % 2 == 0 ? 1 : 2;  // every other vehicle films its cabin too
  for (int first_day = 0; first_day < fleet.shape.days; first_day += kDaysPerCard) {
    CardSummary card;
    card.channels = channels;
    card.path = result.id + "/card-" + std::to_string(first_day / kDaysPerCard + 1);
    const fs::path folder = fs::path(fleet.out) / card.path;
    fs::create_directories(folder);
    sb::StoreSpec index;
    int32_t file_no = 1;
    const int end_day = std::min(fleet.shape.days, first_day + kDaysPerCard);
    for (int day = first_day; day < end_day; ++day) {
      const std::vector<Stretch> plan = DayPlan(vehicle, day, fleet.recorded_per_day, days);
      std::vector<Fix> fixes;
      for (const Stretch& stretch : plan) {
        driver.Park();
        for (uint32_t s = 0; s < stretch.seconds; ++s) {
          fixes.push_back(driver.Step(stretch.start + s));
          watch.See(fixes.back());
        }
        watch.CloseAll();
      }
      card.days.push_back({day, fixes.front().reading, fixes.back().reading, fixes.size()});
      for (int channel = 1; channel <= channels; ++channel) {
        const sb::DataFileSpec file =
            DayFile(file_no++, plan, fleet.video, channel == 1 ? &fixes : nullptr);
        index.index.push_back({static_cast<uint8_t>(channel), file.file_no,
                               file.fragments.front().start_time, file.fragments.back().end_time});
        if (!WriteFile(file, folder, card)) {
          result.written = false;
          return result;
        }
      }
    }
    if (!sb::WriteStore(index, folder.string())) {
      std::fprintf(stderr, "cannot write %s/index\n", folder.c_str());
      result.written = false;
      return result;
    }
    card.bytes += fs::file_size(folder / "index");
    result.cards.push_back(std::move(card));
  }
  result.passes = std::move(watch.passes());
  return result;
}

// ---------------------------------------------------------------------------
// The manifest.

// Seconds east of UTC of the recorders' zone on a day (at noon: the fleet
// records in daytime, away from the night's clock changes).
std::vector<int32_t> DayOffsets(int days) {
  const char* saved = std::getenv("TZ");
  const std::string before = saved != nullptr ? saved : "";
  setenv("TZ", kZone, 1);
  tzset();
  std::vector<int32_t> offsets;
  for (int day = 0; day < days; ++day) {
    const time_t noon = kFleetStart + static_cast<time_t>(day) * kDaySeconds + 12 * 3600;
    std::tm reading{};
    gmtime_r(&noon, &reading);
    reading.tm_isdst = -1;
    offsets.push_back(static_cast<int32_t>(noon - mktime(&reading)));
  }
  if (saved != nullptr) {
    setenv("TZ", before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  return offsets;
}

class Times {
 public:
  explicit Times(int days) : offsets_(DayOffsets(days)) {}
  int64_t Utc(uint32_t reading) const {
    return int64_t{reading} - offsets_[(reading - kFleetStart) / kDaySeconds];
  }
  static std::string Iso(int64_t seconds, const char* suffix) {
    const time_t t = seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(text) + suffix;
  }
  std::string UtcText(uint32_t reading) const { return Iso(Utc(reading), "Z"); }
  // The recorder's reading with the offset it is taken with.
  std::string LocalText(uint32_t reading) const {
    const int32_t offset = offsets_[(reading - kFleetStart) / kDaySeconds];
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 3600,
                  std::abs(offset) / 60 % 60);
    return Iso(reading, zone);
  }

 private:
  std::vector<int32_t> offsets_;
};

// Of each watched junction, the ten minutes in which most vehicles passed
// it, with every pass in them.
struct Crossing {
  size_t junction = 0;
  int64_t from = 0;  // UTC
  std::vector<Pass> passes;
};

std::vector<Crossing> BusiestCrossings(const std::vector<VehicleResult>& vehicles,
                                       const Times& times) {
  std::vector<Crossing> crossings;
  for (size_t j = 0; j < kWatchedCount; ++j) {
    std::vector<Pass> passes;
    for (const VehicleResult& vehicle : vehicles) {
      for (const Pass& pass : vehicle.passes) {
        if (pass.junction == j) {
          passes.push_back(pass);
        }
      }
    }
    std::sort(passes.begin(), passes.end(), [&](const Pass& a, const Pass& b) {
      return std::pair(times.Utc(a.fix.reading), a.vehicle) <
             std::pair(times.Utc(b.fix.reading), b.vehicle);
    });
    size_t best_start = 0;
    size_t best_count = 0;
    for (size_t start = 0; start < passes.size(); ++start) {
      std::set<int> seen;
      const int64_t from = times.Utc(passes[start].fix.reading);
      for (size_t i = start;
           i < passes.size() && times.Utc(passes[i].fix.reading) < from + kPassWindowSeconds; ++i) {
        seen.insert(passes[i].vehicle);
      }
      if (seen.size() > best_count) {
        best_count = seen.size();
        best_start = start;
      }
    }
    if (best_count == 0) {
      continue;
    }
    Crossing crossing{j, times.Utc(passes[best_start].fix.reading), {}};
    for (size_t i = best_start;
         i < passes.size() && times.Utc(passes[i].fix.reading) < crossing.from + kPassWindowSeconds;
         ++i) {
      crossing.passes.push_back(passes[i]);
    }
    crossings.push_back(std::move(crossing));
  }
  return crossings;
}

bool WriteManifest(const Fleet& fleet, const std::vector<VehicleResult>& vehicles,
                   size_t& total_fixes) {
  const Times times(fleet.shape.days);
  const fs::path path = fs::path(fleet.out) / "manifest.json";
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  total_fixes = 0;
  std::fprintf(out,
               "{\n  \"generator\": \"quodex_bench_stores fleet\",\n  \"seed\": %llu,\n"
               "  \"days\": %d,\n  \"hours_per_day\": %g,\n  \"zone\": \"%s\",\n"
               "  \"centre\": {\"lat\": %.6f, \"lon\": %.6f},\n  \"block_m\": %.0f,\n"
               "  \"video_fps\": %d,\n  \"video_kbits\": %d,\n  \"gps_channel\": 1,\n"
               "  \"vehicles\": [",
               static_cast<unsigned long long>(fleet.shape.seed), fleet.shape.days,
               fleet.shape.hours_per_day, kZone, kCentreLatitude, kCentreLongitude, kBlockMetres,
               kVideoFramesPerSecond, fleet.shape.video_kbits);
  for (size_t v = 0; v < vehicles.size(); ++v) {
    size_t vehicle_fixes = 0;
    std::fprintf(out, "%s\n    {\"id\": \"%s\", \"cards\": [", v == 0 ? "" : ",",
                 vehicles[v].id.c_str());
    for (size_t c = 0; c < vehicles[v].cards.size(); ++c) {
      const CardSummary& card = vehicles[v].cards[c];
      size_t card_fixes = 0;
      std::fprintf(out,
                   "%s\n      {\"path\": \"%s\", \"channels\": %d, \"data_files\": %d, "
                   "\"bytes\": %llu, \"days\": [",
                   c == 0 ? "" : ",", card.path.c_str(), card.channels, card.data_files,
                   static_cast<unsigned long long>(card.bytes));
      for (size_t d = 0; d < card.days.size(); ++d) {
        const DaySummary& day = card.days[d];
        card_fixes += day.fixes;
        std::fprintf(out,
                     "%s\n        {\"day\": \"%s\", \"fixes\": %zu, \"first\": \"%s\", "
                     "\"last\": \"%s\"}",
                     d == 0 ? "" : ",", Times::Iso(day.first, "").substr(0, 10).c_str(), day.fixes,
                     times.UtcText(day.first).c_str(), times.UtcText(day.last).c_str());
      }
      std::fprintf(out, "], \"fixes\": %zu}", card_fixes);
      vehicle_fixes += card_fixes;
    }
    std::fprintf(out, "], \"fixes\": %zu}", vehicle_fixes);
    total_fixes += vehicle_fixes;
  }
  std::fprintf(out, "\n  ],\n  \"fixes\": %zu,\n  \"crossings\": [", total_fixes);
  const std::vector<Crossing> crossings = BusiestCrossings(vehicles, times);
  for (size_t c = 0; c < crossings.size(); ++c) {
    const Crossing& crossing = crossings[c];
    const Junction j = kWatched[crossing.junction];
    std::set<std::string> ids;
    for (const Pass& pass : crossing.passes) {
      ids.insert(vehicles[static_cast<size_t>(pass.vehicle)].id);
    }
    std::fprintf(out,
                 "%s\n    {\"lat\": %.6f, \"lon\": %.6f, \"from\": \"%s\", \"to\": \"%s\", "
                 "\"within_m\": %.0f, \"vehicles\": [",
                 c == 0 ? "" : ",", JunctionLatitude(j), JunctionLongitude(j),
                 Times::Iso(crossing.from, "Z").c_str(),
                 Times::Iso(crossing.from + kPassWindowSeconds, "Z").c_str(), kPassMetres);
    bool first = true;
    for (const std::string& id : ids) {
      std::fprintf(out, "%s\"%s\"", first ? "" : ", ", id.c_str());
      first = false;
    }
    std::fprintf(out, "], \"passes\": [");
    for (size_t p = 0; p < crossing.passes.size(); ++p) {
      const Pass& pass = crossing.passes[p];
      std::fprintf(out,
                   "%s\n      {\"vehicle\": \"%s\", \"time\": \"%s\", \"recorder_time\": \"%s\", "
                   "\"lat\": %.6f, \"lon\": %.6f, \"speed_kmh\": %d, \"distance_m\": %.1f}",
                   p == 0 ? "" : ",", vehicles[static_cast<size_t>(pass.vehicle)].id.c_str(),
                   times.UtcText(pass.fix.reading).c_str(),
                   times.LocalText(pass.fix.reading).c_str(),
                   static_cast<double>(pass.fix.latitude), static_cast<double>(pass.fix.longitude),
                   pass.fix.speed_kmh, pass.metres);
    }
    std::fprintf(out, "]}");
  }
  std::fprintf(out, "\n  ]\n}\n");
  return std::fclose(out) == 0;
}

}  // namespace

bool WriteFleet(const std::string& out, const FleetShape& shape) {
  // Fourteen hours from a start before 08:00, with a break, end before midnight.
  // A frame's payload is at most 1 MiB.
  if (shape.vehicles <= 0 || shape.days <= 0 || !(shape.hours_per_day > 0) ||
      shape.hours_per_day > 14 || shape.video_kbits < 0 || shape.video_kbits > 8000) {
    std::fprintf(stderr,
                 "fleet: VEHICLES and DAYS must be positive, HOURS_PER_DAY in (0, 14], "
                 "VIDEO_KBITS in [0, 8000]\n");
    return false;
  }
  Fleet fleet{shape, out, MakeTinyVideo(shape.video_kbits),
              static_cast<uint32_t>(std::max(1L, std::lround(shape.hours_per_day * 3600)))};
  fs::create_directories(out);
  std::vector<VehicleResult> vehicles(static_cast<size_t>(shape.vehicles));
  std::atomic<int> next{0};
  auto work = [&] {
    for (int v; (v = next++) < shape.vehicles;) {
      vehicles[static_cast<size_t>(v)] = DriveVehicle(fleet, v);
    }
  };
  // Vehicles are independent; a few threads keep a shared machine usable.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) {
    pool.emplace_back(work);
  }
  work();
  for (std::thread& thread : pool) {
    thread.join();
  }
  for (const VehicleResult& vehicle : vehicles) {
    if (!vehicle.written) {
      return false;
    }
  }
  size_t fixes = 0;
  if (!WriteManifest(fleet, vehicles, fixes)) {
    return false;
  }
  uint64_t bytes = 0;
  size_t cards = 0;
  for (const VehicleResult& vehicle : vehicles) {
    cards += vehicle.cards.size();
    for (const CardSummary& card : vehicle.cards) {
      bytes += card.bytes;
    }
  }
  std::printf("vehicles=%d cards=%zu fixes=%zu bytes=%llu\n", shape.vehicles, cards, fixes,
              static_cast<unsigned long long>(bytes));
  return true;
}

}  // namespace quodex::bench
