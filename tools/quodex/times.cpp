/*
 * Converts between the store's zoneless clock readings, UTC instants and text, all in one zone
 * kept for the whole process. UseZone fills that slot, and the rest reads it through Current.
 * StartInstants turns fragment starts into instants and leaves notes and held offsets in the slot;
 * LocalText, LocalTextMs and ParseInstant consult those offsets, so the fragments have to pass
 * through StartInstants before times inside them are shown or parsed. Choosing a zone again
 * replaces the slot, and the notes and held offsets go with it.
 */
#include "times.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include <date/date.h>
#include <date/tz.h>

#include "core/store_clock_bias.h"

namespace quodex::cli {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kMicros = 1000000;
// Inclusive: ParseTyped accepts an offset of exactly 14 hours on either side.
constexpr minutes kMaxOffset{14 * 60};

// A fragment's span of instants, shown on the offset its start was read
// with where the zone's offset differs somewhere in it.
struct HeldOffset {
  // Both ends belong to the span, so a fragment's last instant is still shown on its offset.
  int64_t from_us = 0;
  int64_t to_us = 0;
  seconds offset{0};
};

// The kind is part of the key in changes_met, so one clock change can give one note of each kind.
enum class NoteKind { kUnclear, kNotFollowed };

// The chosen zone and what has been learned in it. With rules null the fixed offset applies; the
// names of UTC use that form too, with an offset of zero.
struct Zone {
  std::string name;
  const date::time_zone* rules = nullptr;  // none for a fixed offset
  seconds fixed{0};
  // Seconds added to a time on the library's clock to get the recorder's reading back.
  int32_t bias = 0;
  // Each key is the UTC second of a change and the kind of note already written for it.
  std::set<std::pair<int64_t, NoteKind>> changes_met;
  std::vector<std::string> notes;
  std::vector<HeldOffset> held;
};

std::optional<Zone>& Slot() {
  static std::optional<Zone> zone;
  return zone;
}

// The first use without a UseZone call settles on the computer's zone, which also sets TZ for the
// process.
Zone& Current() {
  if (!Slot()) {
    UseZone("");
  }
  return *Slot();
}

// Fills from the right with leading zeros: 7 at width 2 gives "07", and 123 gives "23", as digits
// beyond the width are lost. The value must not be negative and the width must not exceed the
// 8-byte buffer.
void AppendDigits(std::string& text, long value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i, value /= 10) {
    digits[i] = static_cast<char>('0' + value % 10);
  }
  text.append(digits, static_cast<size_t>(width));
}

// "+05:30"; a zone lies within a day of UTC, so two digits hold its hours.
std::string OffsetText(seconds offset) {
  // The sign is written apart, so the divisions work on the magnitude: -12600 seconds give 3 hours
  // and 210 % 60 = 30 minutes, "-03:30". Odd seconds are dropped.
  const long magnitude = std::abs(static_cast<long>(offset.count()));
  std::string text(1, offset < seconds{0} ? '-' : '+');
  AppendDigits(text, magnitude / 3600, 2);
  text += ':';
  AppendDigits(text, magnitude / 60 % 60, 2);
  return text;
}

// Succeeds only when the format uses up the text, so "%F" does not accept the front of
// "2021-01-25T08:00".
template <class... Fields>
bool ParseWhole(const std::string& text, const std::string& format, Fields&... fields) {
  std::istringstream in(text);
  in >> date::parse(format, fields...);
  // fail() has to be asked first: peek() on a stream that already met its end sets the fail bit
  // itself.
  return !in.fail() && in.peek() == std::char_traits<char>::eof();
}

struct TypedTime {
  date::local_time<microseconds> reading;
  std::optional<minutes> offset;  // none: a reading of the recorder's clock
  bool day_only = false;          // the day's first reading, never unclear
};

// Tries one date and time shape bare, with "Z", then with a numeric offset. The reading is stored
// as typed; the offset is left for ParseInstant to subtract.
std::optional<TypedTime> TryFormat(const std::string& text, const std::string& base) {
  TypedTime typed;
  minutes offset{0};
  if (ParseWhole(text, base, typed.reading)) {
    return typed;
  }
  if (ParseWhole(text, base + "Z", typed.reading)) {
    // An offset of zero differs from none: the text names an instant, and the zone is not asked.
    typed.offset = offset;
    return typed;
  }
  if (ParseWhole(text, base + "%Ez", typed.reading, offset) ||
      ParseWhole(text, base + "%z", typed.reading, offset)) {
    typed.offset = offset;
    return typed;
  }
  return std::nullopt;
}

std::invalid_argument NotATime(const std::string& text) {
  return std::invalid_argument(
      "'" + text +
      "' is not an ISO 8601 time such as 2021-01-25T08:00:00 or 2021-01-25T08:00 (a reading "
      "of the recorder's clock; 2021-01-25 for its midnight), or one with an offset from UTC up "
      "to 14 hours: 2021-01-25T08:00:00+01:00, 2021-01-25T08:00:00+0100 or "
      "2021-01-25T07:00:00Z");
}

// A bare day is tried first, then "T" or a space as separator, each with and without seconds. The
// reading is kept in microseconds, so the seconds may carry a fraction.
TypedTime ParseTyped(const std::string& text) {
  date::local_days day;
  if (ParseWhole(text, "%F", day)) {
    return {day, std::nullopt, true};
  }
  for (const char* separator : {"T", " "}) {
    for (const char* clock : {"%H:%M:%S", "%H:%M"}) {
      const auto typed = TryFormat(text, std::string("%F") + separator + clock);
      // Too large an offset counts as no match and ends in the same exception: +15:00 is 900
      // minutes against the 840 allowed.
      if (typed && (!typed->offset || date::abs(*typed->offset) <= kMaxOffset)) {
        return *typed;
      }
    }
  }
  throw NotATime(text);
}

// No value means the text is not meant as an offset and is looked up as a name; a leading sign
// commits it to being an offset, and a bad one throws.
std::optional<seconds> ZoneOffset(const std::string& text) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) {
    return std::nullopt;
  }
  try {
    // The time parser does the work: "+0530" is read behind a fixed date as 330 minutes, hence
    // 19800 seconds. Behind a sign no bare reading fits the whole text, so a successful parse has
    // an offset to dereference.
    return seconds{*ParseTyped("2000-01-01T00:00" + text).offset};
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("'" + text + "' is not an offset from UTC such as +05:30, +0530 " +
                                "or -03, up to 14 hours");
  }
}

// The process zone for a fixed offset: POSIX counts west of Greenwich.
std::string PosixFixedZone(seconds offset) {
  // For +05:30 the name loses its colon and the rule gets the opposite sign: "<+0530>-05:30". The
  // angle brackets let a POSIX zone name hold digits and a sign.
  std::string name = OffsetText(offset);
  name.erase(3, 1);
  std::string posix = OffsetText(-offset);
  return "<" + name + ">" + posix;
}

// TZ may name a file of the zone database ("/usr/share/zoneinfo/Asia/Tokyo",
// ":/etc/localtime"): the zone is its name inside the database.
std::string ZoneOfFile(const std::string& path) {
  std::error_code error;
  // Links are resolved first, so /etc/localtime can lead to /usr/share/zoneinfo/Europe/Berlin;
  // what follows the 9 characters of "zoneinfo/" is the name. A path that cannot be resolved or
  // lies elsewhere comes back unchanged.
  const std::string resolved = std::filesystem::canonical(path, error).generic_string();
  const size_t at = resolved.rfind("zoneinfo/");
  return error || at == std::string::npos ? path : resolved.substr(at + 9);
}

std::string ComputerZone() {
  // An empty TZ is treated like an unset one. The value is copied into a string, since UseZone
  // later overwrites the variable the pointer belongs to.
  const char* tz = std::getenv("TZ");
  if (tz != nullptr && *tz != '\0') {
    const std::string name = tz[0] == ':' ? tz + 1 : tz;
    return name[0] == '/' ? ZoneOfFile(name) : name;
  }
  try {
    return date::current_zone()->name();
  } catch (const std::runtime_error&) {
    return "UTC";  // what the C library assumes without a zone
  }
}

// The names of UTC itself in the zone database (each a link to Etc/UTC):
// they need no rules, and so no walk of the whole database to find them.
bool IsUtcName(const std::string& name) {
  static const std::set<std::string> kNames = {"UTC",       "Etc/UTC",       "UCT",  "Etc/UCT",
                                               "Universal", "Etc/Universal", "Zulu", "Etc/Zulu"};
  return kNames.count(name) != 0;
}

// The flag changes only the message: a bad name from the environment is reported as such, with the
// option that overrides it. The pointer returned belongs to the date library's database.
const date::time_zone* FindRules(const std::string& name, bool the_computers) {
  try {
    return date::locate_zone(name);
  } catch (const std::runtime_error&) {
    if (the_computers) {
      throw std::invalid_argument("the computer's zone TZ='" + name +
                                  "' is not an IANA zone name; name the recorder's zone with "
                                  "--zone, such as --zone Europe/Berlin or --zone +05:30");
    }
    throw std::invalid_argument("'" + name +
                                "' is not a zone: give an IANA name such as Europe/Berlin or "
                                "an offset from UTC such as +05:30");
  }
}

// Year, month, day, hour, minute, second, as date::format's conversions
// "YmdHMS" name them.
struct Fields {
  // In the order of kConversions, whose positions serve as indexes here.
  std::array<long, 6> values;
  std::optional<long> millisecond;
};
// The year has to stay first, as AppendField gives position 0 four digits and the others two.
constexpr std::string_view kConversions = "YmdHMS";

// Declared ahead because the two functions call each other: %F and %T expand to formats of single
// fields, so the recursion ends there.
bool AppendFormatted(std::string& text, const char* format, const Fields& f);

// One conversion of date::format; false for one not handled here.
bool AppendField(std::string& text, char conversion, const Fields& f) {
  if (conversion == 'F') {
    return AppendFormatted(text, "%Y-%m-%d", f);
  }
  if (conversion == 'T') {
    return AppendFormatted(text, "%H:%M:%S", f);
  }
  const size_t at = kConversions.find(conversion);
  if (at == std::string_view::npos) {
    return false;
  }
  AppendDigits(text, f.values[at], at == 0 ? 4 : 2);
  // The fraction belongs to the seconds, as in date::format: 5 seconds and 40 milliseconds give
  // "05.040".
  if (conversion == 'S' && f.millisecond) {
    text += '.';
    AppendDigits(text, *f.millisecond, 3);
  }
  return true;
}

// On false the text may be half written, and the caller has to discard it. A lone % at the end
// meets the terminator, which is no conversion, so the loop stops inside the string.
bool AppendFormatted(std::string& text, const char* format, const Fields& f) {
  for (const char* at = format; *at != '\0'; ++at) {
    if (*at != '%') {
      text += *at;
    } else if (!AppendField(text, *++at, f)) {
      return false;
    }
  }
  return true;
}

// The dates and times of the listings without a stream per call (date::format
// builds one, which cost more than the rest of listing a large store); none
// for conversions or years this does not handle.
template <class Duration>
std::optional<std::string> QuickText(date::local_time<Duration> shown, const char* format) {
  // Floor, not truncation: one second before 1970 belongs to the previous day at 23:59:59, which
  // keeps the time of day from going negative.
  const date::local_days day = date::floor<date::days>(shown);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<Duration> time{shown - day};
  Fields fields{{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), time.hours().count(), time.minutes().count(),
                 time.seconds().count()},
                std::nullopt};
  if constexpr (std::is_same_v<Duration, milliseconds>) {
    fields.millisecond = time.subseconds().count();
  }
  // AppendDigits writes the year in exactly four places without a sign; other years go to
  // date::format.
  if (fields.values[0] < 1000 || fields.values[0] > 9999) {
    return std::nullopt;
  }
  std::string text;
  if (!AppendFormatted(text, format, fields)) {
    return std::nullopt;
  }
  return text;
}

template <class Duration>
std::string ReadingText(date::local_time<Duration> reading, const char* format) {
  if (auto quick = QuickText(reading, format)) {
    return std::move(*quick);
  }
  return date::format(format, reading);
}

// One note per clock change: the span of readings it repeats or skips.
void NoteChange(Zone& zone, const date::local_info& info) {
  // For a repeated or skipped reading, first is the period before the change, so its end is the
  // change itself.
  const date::sys_seconds change = info.first.end;
  // The insertion doubles as the test: a change already in the set adds no second note.
  if (!zone.changes_met.emplace(change.time_since_epoch().count(), NoteKind::kUnclear).second) {
    return;
  }
  // Lower and higher offset bound the readings in both directions. With a change at 01:00 UTC
  // between +01:00 and +02:00, the span is 02:00:00 to 02:59:59 whether the clocks go back or
  // forward.
  const seconds low = std::min(info.first.offset, info.second.offset);
  const seconds high = std::max(info.first.offset, info.second.offset);
  const date::local_seconds from{change.time_since_epoch() + low};
  const date::local_seconds to{change.time_since_epoch() + high - seconds{1}};
  const bool repeated = info.result == date::local_info::ambiguous;
  zone.notes.push_back("in " + zone.name + " the readings " + ReadingText(from, "%FT%T") + " to " +
                       ReadingText(to, "%T") +
                       (repeated ? " occur twice (the clocks go back); times in them are taken "
                                   "as the earlier, "
                                 : " do not occur (the clocks go forward); times in them are "
                                   "taken with the offset before the change, ") +
                       OffsetText(info.first.offset) +
                       "; later times in a fragment follow its start, on its offset");
}

// The offset that turns a reading of the recorder's clock into UTC: the
// earlier instant where the zone repeats the reading, the offset before the
// change where it skips it.
seconds OffsetOfReading(int64_t reading) {
  Zone& zone = Current();
  if (zone.rules == nullptr) {
    return zone.fixed;
  }
  // One lookup serves all three outcomes, since first holds the only offset, the earlier pass or
  // the offset before the gap.
  const date::local_info info = zone.rules->get_info(date::local_seconds{seconds{reading}});
  if (info.result != date::local_info::unique) {
    NoteChange(zone, info);
  }
  return info.first.offset;
}

// An instant has exactly one offset, so nothing is unclear here and no note is written.
seconds OffsetOfInstant(int64_t utc_second) {
  const Zone& zone = Current();
  if (zone.rules == nullptr) {
    return zone.fixed;
  }
  return zone.rules->get_info(date::sys_seconds{seconds{utc_second}}).offset;
}

// Rounds down before 1970 too: -1 microsecond lies in second -1, not 0.
int64_t FloorSeconds(int64_t us) {
  return date::floor<seconds>(microseconds{us}).count();
}

// How long after a change the offset before it still counts as a candidate in OffsetsNear.
constexpr int64_t kMaxLateChangeUs = 24LL * 3600 * kMicros;

// The offsets a recorder's clock may have read a reading with near a clock
// change: both of a repeated hour's, and the one before the change the zone
// made in the day before the instant.
std::vector<seconds> OffsetsNear(const Zone& zone, int64_t reading_second, int64_t utc_us) {
  const date::local_info info = zone.rules->get_info(date::local_seconds{seconds{reading_second}});
  // The list may hold the same offset twice; the caller looks for the earliest fitting instant, so
  // a repeat changes nothing.
  std::vector<seconds> offsets{info.first.offset};
  if (info.result != date::local_info::unique) {
    offsets.push_back(info.second.offset);
  }
  const date::sys_info now = zone.rules->get_info(date::sys_seconds{seconds{FloorSeconds(utc_us)}});
  const int64_t since_change = utc_us - now.begin.time_since_epoch().count() * kMicros;
  if (since_change >= 0 && since_change < kMaxLateChangeUs) {
    // The second before the current period began lies in the previous one and yields its offset.
    offsets.push_back(zone.rules->get_info(now.begin - seconds{1}).offset);
  }
  return offsets;
}

// One note per change whose other offset a fragment's start was taken with.
void NoteOtherOffset(Zone& zone, int64_t reading_second, seconds taken, int64_t zone_utc_us) {
  // Expects the instant the zone's rules gave, not the corrected one, and names the nearer edge of
  // its period as the change, the earlier edge on a tie.
  const int64_t at = FloorSeconds(zone_utc_us);
  const date::sys_info now = zone.rules->get_info(date::sys_seconds{seconds{at}});
  const int64_t before = now.begin.time_since_epoch().count();
  const int64_t after = now.end.time_since_epoch().count();
  const int64_t change = at - before <= after - at ? before : after;
  if (!zone.changes_met.emplace(change, NoteKind::kNotFollowed).second) {
    return;
  }
  zone.notes.push_back("in " + zone.name + " the fragment starting at the reading " +
                       ReadingText(date::local_seconds{seconds{reading_second}}, "%FT%T") +
                       " would start before one recorded before it: the recorder's clock was on "
                       "the other side of the clock change, and its reading is taken with " +
                       OffsetText(taken));
}

// Keeps a fragment's offset for the times in it where the zone's offset
// differs somewhere in the fragment.
void HoldOffset(Zone& zone, const Instant& start, int64_t length_us) {
  const seconds offset{start.offset_s};
  // A negative length counts as zero, so the span cannot end before it starts.
  const int64_t end_us = start.utc_us + std::max<int64_t>(length_us, 0);
  // When the zone gives the start's offset at both ends nothing is held, and ShownOffset asks the
  // zone instead.
  if (OffsetOfInstant(FloorSeconds(start.utc_us)) == offset &&
      OffsetOfInstant(FloorSeconds(end_us)) == offset) {
    return;
  }
  // Fragments with the same span and offset, such as those of several channels, share one entry.
  for (const HeldOffset& held : zone.held) {
    if (held.from_us == start.utc_us && held.to_us == end_us && held.offset == offset) {
      return;
    }
  }
  zone.held.push_back({start.utc_us, end_us, offset});
}

// Held spans go before the zone's rules, and where spans overlap the one held first wins.
seconds ShownOffset(int64_t utc_us) {
  for (const HeldOffset& held : Current().held) {
    if (utc_us >= held.from_us && utc_us <= held.to_us) {
      return held.offset;
    }
  }
  return OffsetOfInstant(FloorSeconds(utc_us));
}

// A reading inside a fragment whose offset is held: read as that fragment
// reads it.
std::optional<int64_t> HeldReading(int64_t reading_us) {
  // Each span's own offset is tried on the reading. A fragment held on +02:00 from 00:30 to 01:30
  // UTC takes 03:15 as 01:15 UTC, even where the zone, back on +01:00 since 01:00 UTC, would give
  // 02:15.
  for (const HeldOffset& held : Current().held) {
    const int64_t utc = reading_us - held.offset.count() * kMicros;
    if (utc >= held.from_us && utc <= held.to_us) {
      return utc;
    }
  }
  return std::nullopt;
}

// Recorded readings are settled by a rule, but a user can be asked: an unclear typed time throws,
// and a repeated one is answered with both offsets to choose from.
void RefuseUnclearReading(const std::string& text, date::local_time<microseconds> reading) {
  const Zone& zone = Current();
  if (zone.rules == nullptr) {
    return;
  }
  const date::local_info info = zone.rules->get_info(date::floor<seconds>(reading));
  if (info.result == date::local_info::ambiguous) {
    throw std::invalid_argument("'" + text + "' occurs twice in " + zone.name +
                                " (the clocks go back): add its offset, " +
                                OffsetText(info.first.offset) + " for the earlier or " +
                                OffsetText(info.second.offset) + " for the later");
  }
  if (info.result == date::local_info::nonexistent) {
    throw std::invalid_argument("'" + text + "' does not occur in " + zone.name +
                                " (the clocks go forward): give a time outside the change, or "
                                "one with an offset");
  }
}

}  // namespace

// The new zone is built aside and stored last. A bad name throws before TZ or the slot is touched,
// so the earlier choice stays in force.
void UseZone(const std::string& requested) {
  const std::string text = requested.empty() ? ComputerZone() : requested;
  Zone zone;
  zone.name = text;
  std::string process_zone = text;
  if (const auto offset = ZoneOffset(text)) {
    zone.fixed = *offset;
    // The name is put in one form, so "+0530" and "+05:30" are both reported as "+05:30".
    zone.name = OffsetText(*offset);
    process_zone = PosixFixedZone(*offset);
  } else if (!IsUtcName(text)) {
    zone.rules = FindRules(text, requested.empty());
  }
  // TZ has to be set and reread before the bias is computed, because mktime works in the process
  // zone.
  setenv("TZ", process_zone.c_str(), 1);
  tzset();
  zone.bias = HostStoreClockBias();
  Slot() = std::move(zone);
}

std::string ZoneName() {
  return Current().name;
}

int32_t StoreClockBias() {
  return Current().bias;
}

// The library's own computation, so that tool and library agree.
int32_t HostStoreClockBias() {
  // The same midnight is taken once as local time and once as UTC; on +01:00 the local one comes
  // 3600 seconds earlier. mktime may rewrite the fields that timegm then reads, so the two calls
  // cannot change places.
  std::tm midnight{};
  midnight.tm_year = kStoreClockReferenceYear - 1900;
  midnight.tm_mday = 1;
  midnight.tm_isdst = 0;
  const int64_t as_local = static_cast<int64_t>(std::mktime(&midnight));
  const int64_t as_utc = static_cast<int64_t>(timegm(&midnight));
  return StoreClockBiasOf(as_utc, as_local);
}

Instant ReadingInstant(int64_t library_us) {
  // With a bias of 3600, a library time of 11:00 is the reading 12:00; if the zone is on +02:00
  // then, the instant is 10:00 UTC.
  const int64_t reading = library_us + int64_t{Current().bias} * kMicros;
  const seconds offset = OffsetOfReading(FloorSeconds(reading));
  return {reading - offset.count() * kMicros, static_cast<int32_t>(offset.count())};
}

// Relies on spans sorted by start reading: both the comparison with the previous span and the
// search for steps back in time build on that order.
std::vector<Instant> StartInstants(const std::vector<RecordedSpan>& spans) {
  Zone& zone = Current();
  std::vector<Instant> starts;
  starts.reserve(spans.size());
  std::optional<int64_t> latest;
  std::optional<std::pair<int64_t, Instant>> last_read;
  for (const RecordedSpan& span : spans) {
    Instant start;
    // Equal readings are neighbours in sorted input, so remembering the last one is enough.
    if (last_read && last_read->first == span.start_us) {
      start = last_read->second;  // one reading, one instant, on every channel
    } else {
      start = ReadingInstant(span.start_us);
      // Suppose the clocks went from +01:00 to +02:00 at 01:00 UTC. The skipped reading 02:40
      // becomes 01:40 UTC, and 03:10 by the rules becomes 01:10 UTC, which is earlier. The offset
      // before the change gives 02:10 UTC instead, which keeps the order.
      if (zone.rules != nullptr && latest && start.utc_us < *latest) {
        const int64_t reading = span.start_us + int64_t{zone.bias} * kMicros;
        std::optional<Instant> later;
        for (const seconds offset : OffsetsNear(zone, FloorSeconds(reading), start.utc_us)) {
          const int64_t utc = reading - offset.count() * kMicros;
          // Of the candidates not before the latest start, the earliest wins; if none fits, the
          // zone's own answer stands.
          if (utc >= *latest && (!later || utc < later->utc_us)) {
            later = Instant{utc, static_cast<int32_t>(offset.count())};
          }
        }
        if (later) {
          // The note needs the instant by the zone's rules, so it is written before start is
          // replaced.
          NoteOtherOffset(zone, FloorSeconds(reading), seconds{later->offset_s}, start.utc_us);
          start = *later;
        }
      }
    }
    last_read = {span.start_us, start};
    // The highest start so far, which does not fall when a fragment stays out of order.
    latest = std::max(latest.value_or(start.utc_us), start.utc_us);
    // Comes after any correction, so the span is held on the offset finally taken.
    HoldOffset(zone, start, span.length_us);
    starts.push_back(start);
  }
  return starts;
}

namespace {

std::string Shown(int64_t utc_us, bool milliseconds_too) {
  const seconds offset = ShownOffset(utc_us);
  const int64_t reading = utc_us + offset.count() * kMicros;
  const date::local_time<microseconds> at{microseconds{reading}};
  // The precision passed on decides the text: only a time in milliseconds gets a fraction. Both
  // are rounded down, so no time is shown ahead of its instant.
  return (milliseconds_too ? ReadingText(date::floor<milliseconds>(at), "%FT%T")
                           : ReadingText(date::floor<seconds>(at), "%FT%T")) +
         OffsetText(offset);
}

}  // namespace

std::string LocalText(int64_t utc_us) {
  return Shown(utc_us, false);
}

std::string LocalTextMs(int64_t utc_us) {
  return Shown(utc_us, true);
}

std::string UtcTextMs(int64_t utc_us) {
  // A UTC instant is written as the reading of a clock on UTC.
  const date::local_time<milliseconds> utc{date::floor<milliseconds>(microseconds{utc_us})};
  return ReadingText(utc, "%FT%T") + "Z";
}

std::string RecorderClock(int64_t library_second, const char* format) {
  // Only the bias is added; the reading is not turned into an instant, so no clock change can
  // shift it.
  return ReadingText(date::local_seconds{seconds{library_second + Current().bias}}, format);
}

std::vector<std::string> TimeNotes() {
  return Current().notes;
}

std::string Duration(double length_seconds) {
  // Rounded as a whole, so that 59.96 s shows as 0:01:00.
  const long all_tenths = std::lround(length_seconds * 10.0);
  const long whole = all_tenths / 10;
  const int tenths = static_cast<int>(all_tenths % 10);
  // AppendDigits takes no negative values, so a negative length is written by snprintf, without
  // tenths.
  if (all_tenths < 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
  }
  std::string text = std::to_string(whole / 3600) + ':';
  AppendDigits(text, whole / 60 % 60, 2);
  text += ':';
  AppendDigits(text, whole % 60, 2);
  // Tenths appear only when there are some: 20.5 becomes 205 tenths and "0:00:20.5", while 20 ends
  // as "0:00:20".
  if (tenths > 0) {
    text += '.';
    text += static_cast<char>('0' + tenths);
  }
  return text;
}

int64_t ParseInstant(const std::string& text) {
  const TypedTime typed = ParseTyped(text);
  const int64_t reading = typed.reading.time_since_epoch().count();
  // A typed offset settles the instant by itself; neither the zone nor the held fragments are
  // asked.
  if (typed.offset) {
    return reading - std::chrono::duration_cast<microseconds>(*typed.offset).count();
  }
  // A bare day skips both steps, so a midnight the zone repeats or skips is settled by
  // OffsetOfReading instead of refused.
  if (!typed.day_only) {
    // Held fragments come before the refusal: a reading the zone repeats is clear when it falls
    // inside one of them.
    if (const auto held = HeldReading(reading)) {
      return *held;
    }
    RefuseUnclearReading(text, typed.reading);
  }
  return reading - OffsetOfReading(FloorSeconds(reading)).count() * kMicros;
}

}  // namespace quodex::cli
