/*
 * Describes an export as JSON and checks archive files against the hashes their catalogue holds.
 * Sidecars is the main path: it runs the archive check, gathers each channel's facts, and has
 * SidecarJson assemble the document from the small builders above it. Source hashes come from one
 * FileHashes, which StartHashing feeds beforehand. When one file or a mosaic holds several
 * channels, OneFileSidecar joins their facts. Results, written files and channels are matched by
 * position, so the three lists must be in the same order.
 */
#include "export/sidecar.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "json_text.h"
#include "output/sha256.h"
#include "times.h"
#include "version.h"

namespace quodex::cli {

namespace {

// SidecarJson reads the path back from the "file" key to find a source's card, so the key must
// keep this name.
nlohmann::json FileJson(const std::string& path, uint64_t bytes, const std::string& sha256) {
  nlohmann::json file = {{"bytes", bytes}, {"sha256", sha256}};
  PutPath(file, "file", path);
  return file;
}

// These pts are microseconds of UTC time, so they serve as clock times and, subtracted, as
// lengths: 2500000 apart gives 2.5 seconds. The subtraction is unsigned, so to_pts must not lie
// before from_pts.
nlohmann::json GapsJson(const ChannelExport& channel) {
  nlohmann::json gaps = nlohmann::json::array();
  for (const Gap& gap : channel.gaps) {
    gaps.push_back({{"from", LocalTextMs(static_cast<int64_t>(gap.from_pts))},
                    {"to", LocalTextMs(static_cast<int64_t>(gap.to_pts))},
                    {"seconds", static_cast<double>(gap.to_pts - gap.from_pts) / 1e6}});
  }
  return gaps;
}

nlohmann::json FragmentsJson(const ChannelExport& channel) {
  nlohmann::json fragments = nlohmann::json::array();
  for (size_t i = 0; i < channel.frames.fragments.size(); ++i) {
    const FragmentEntry& fragment = channel.frames.fragments[i];
    nlohmann::json entry = {{"id", FragmentId(fragment, fragment.same_second_rank)},
                            {"start", LocalText(fragment.start_utc_us)}};
    // Zero means not moved, and the key is then left out; a shift of 1500000 is written as 1.5.
    if (const int64_t placed = channel.frames.PlacedUs(i); placed != 0) {
      // It recorded while the one before still did: moved after it.
      entry["placed_after_recorded_s"] = static_cast<double>(placed) / 1e6;
    }
    PutPath(entry, "path", fragment.path);
    fragments.push_back(std::move(entry));
  }
  return fragments;
}

nlohmann::json KindsJson(const FrameKinds& kinds) {
  return {{"video", kinds.video}, {"audio", kinds.audio}, {"gps", kinds.gps}};
}

const char* KindOf(int kind) {
  return kind == QUODEX_FRAME_AUDIO ? "audio" : kind == QUODEX_FRAME_POSITION ? "gps" : "video";
}

// No offset becomes null, so the key is present either way and an offset of 0 stays distinct from
// none.
nlohmann::json OffsetJson(const std::optional<uint64_t>& offset) {
  return offset ? nlohmann::json(*offset) : nlohmann::json(nullptr);
}

// What unreadable data cost, and where: each stretch from the last intact
// frame kept to the frame reading resumes at.
nlohmann::json DamageJson(const PumpCounts& counts) {
  nlohmann::json lost = nlohmann::json::array();
  for (const LostSpan& span : counts.lost) {
    // The smaller of the two pts is subtracted so that the unsigned difference cannot wrap: from
    // 900 to 400 gives 400 - 400 = 0, from 400 to 900 gives 500, before the division.
    nlohmann::json entry = {
        {"fragment", span.fragment},
        {"from", LocalTextMs(span.from_utc_us)},
        {"to", LocalTextMs(span.to_utc_us)},
        {"from_pts", span.from_pts},
        {"to_pts", span.to_pts},
        {"seconds", static_cast<double>(span.to_pts - std::min(span.from_pts, span.to_pts)) / 1e6},
        {"unreadable_at", OffsetJson(span.unreadable_at)},
        {"resumes_at", OffsetJson(span.resumes_at)},
        {"frames", KindsJson(span.frames)},
        {"frames_from_times", span.inferred},
        {"damaged_frame", nullptr}};
    PutPath(entry, "path", span.path);
    // damaged_frame was set to null above and is replaced where a damaged frame is known.
    if (span.damaged) {
      entry["damaged_frame"] = {{"kind", KindOf(span.damaged->kind)},
                                {"time", LocalTextMs(span.damaged->utc_us)},
                                {"pts", span.damaged->pts},
                                {"offset", OffsetJson(span.damaged->offset)},
                                {"dropped", true}};
    }
    lost.push_back(std::move(entry));
  }
  return {{"dropped_frames", counts.dropped},
          {"lost_frames", KindsJson(counts.Lost())},
          {"lost_seconds", static_cast<double>(counts.LostUs()) / 1e6},
          {"lost", std::move(lost)},
          {"warnings", counts.warnings}};
}

nlohmann::json ChaptersJson(const ChannelExport& channel) {
  nlohmann::json chapters = nlohmann::json::array();
  for (const Chapter& chapter : channel.chapters) {
    chapters.push_back(
        {{"start_s", static_cast<double>(chapter.start_us) / 1e6}, {"title", chapter.title}});
  }
  return chapters;
}

// The archived card whose folder holds a store file.
const ArchivedCard* CardOf(const ExportPlan& plan, const std::string& path) {
  // Compares the direct parent folder by its path text, without touching the disk: a file one
  // folder deeper has no card, and both paths must be written the same way. The pointer returned
  // leads into plan.archived.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  for (const ArchivedCard& card : plan.archived) {
    if (folder == std::filesystem::path(card.folder)) {
      return &card;
    }
  }
  return nullptr;
}

SourceFile IndexOf(const std::string& path, const StoreLayout& layout) {
  Sha256 hash;
  // Size and hash are taken from the bytes in memory, so they describe the index the export worked
  // from even if the file on disk has changed since.
  hash.Add(layout.index_bytes);
  return {path, layout.index_bytes.size(), hash.Hex()};
}

std::string IndexPath(const ArchivedCard& card) {
  // CheckArchived looks this file name up among the card's recorded hashes, and the folder is what
  // CardOf matches.
  return (std::filesystem::path(card.folder) / "index").string();
}

// The cards read, each with its index as read: every source names its card.
nlohmann::json ArchiveJson(const ExportPlan& plan) {
  nlohmann::json cards = nlohmann::json::array();
  for (const ArchivedCard& card : plan.archived) {
    const SourceFile index = IndexOf(IndexPath(card), *card.layout);
    nlohmann::json entry = {{"card", card.card},
                            {"zone", card.zone},
                            {"index", FileJson(index.path, index.bytes, index.sha256)}};
    PutPath(entry, "folder", card.folder);
    cards.push_back(std::move(entry));
  }
  // front() needs at least one archived card, which SidecarJson makes sure of. The fixed true
  // holds because Sidecars runs CheckAllArchived, which throws on a mismatch, before building any
  // JSON.
  nlohmann::json archive = {{"vehicle", plan.archived.front().vehicle},
                            {"cards", std::move(cards)},
                            {"sha256_checked_against_catalogue", true}};
  PutPath(archive, "archive", plan.archived.front().archive);
  return archive;
}

}  // namespace

nlohmann::json SidecarJson(const SidecarFacts& facts) {
  const ChannelExport& channel = facts.channel;
  const ChannelResult& result = facts.result;
  // When no frame was read there is no first pts, and the planned start stands in.
  const uint64_t first = result.counts.first_pts.value_or(channel.start_pts);
  nlohmann::json requested = nlohmann::json::object();
  // A range outranks a day; with neither, requested stays an empty object.
  if (!facts.plan.from.empty()) {
    requested = {{"from", facts.plan.from}, {"to", facts.plan.to}};
  } else if (!facts.plan.day.empty()) {
    requested = {{"day", facts.plan.day}};
  }
  nlohmann::json sources = nlohmann::json::array();
  for (const SourceFile& source : facts.sources) {
    sources.push_back(FileJson(source.path, source.bytes, source.sha256));
  }
  nlohmann::json outputs = nlohmann::json::array();
  for (const WrittenFile& output : facts.outputs) {
    outputs.push_back(FileJson(output.path, output.bytes, output.sha256));
  }
  // start, start_utc and start_pts are one instant in three forms: local text, UTC text and the
  // library's stamp.
  nlohmann::json sidecar = {
      {"tool", {{"name", "quodex"}, {"version", kToolVersion}}},
      {"zone", facts.plan.zone},
      // Readings the zone repeats or skips, and how they were taken.
      {"time_notes", TimeNotes()},
      {"channel", channel.frames.channel},
      {"fragments", FragmentsJson(channel)},
      {"index", FileJson(facts.index.path, facts.index.bytes, facts.index.sha256)},
      {"sources", std::move(sources)},
      {"outputs", std::move(outputs)},
      {"requested", requested},
      {"gaps", GapsJson(channel)},
      {"gap_mode", facts.plan.gaps == GapMode::kClose ? "close" : "keep"},
      {"chapters", ChaptersJson(channel)},
      {"start", LocalTextMs(static_cast<int64_t>(first))},
      {"end", LocalTextMs(static_cast<int64_t>(result.counts.last_pts))},
      {"start_utc", UtcTextMs(static_cast<int64_t>(first))},
      // The library's time stamps, as 'quodex frames' lists them.
      {"start_pts", StorePts(channel.frames, first)},
      {"end_pts", StorePts(channel.frames, result.counts.last_pts)},
      {"time_origin_pts", StorePts(channel.frames, facts.plan.origin_pts)},
      {"frames",
       {{"video", result.video},
        {"key", result.key_frames},
        {"audio", result.audio},
        {"gps", result.gps.size()}}},
      {"damage", DamageJson(result.counts)}};
  PutPath(sidecar, "store", facts.plan.root);
  if (!facts.plan.archived.empty()) {
    sidecar["archive"] = ArchiveJson(facts.plan);
    // The list was moved into the sidecar, so its entries are tagged there, by reference. A source
    // without a card stays untagged.
    for (nlohmann::json& source : sidecar["sources"]) {
      if (const ArchivedCard* card = CardOf(facts.plan, source["file"].get<std::string>())) {
        source["card"] = card->card;
        source["vehicle"] = card->vehicle;
      }
    }
  }
  PutPath(sidecar, "output", channel.output.path);
  // Set to null first so that the key exists when the plan has no GPS output.
  sidecar["gps"] = nullptr;
  if (facts.plan.gps) {
    PutPath(sidecar, "gps", facts.plan.gps->path);
  }
  return sidecar;
}

namespace {

// Store files by their hashes, taken once per run however many channels
// they hold.
SourceFile SourceOf(const std::string& path, FileHashes& hashes) {
  return {path, std::filesystem::file_size(path), hashes.Hex(path)};
}

// The index as the session read it: its bytes are the file's.
SourceFile IndexOf(const ExportPlan& plan) {
  return IndexOf(plan.index, *plan.layout);
}

std::vector<SourceFile> SourcesOf(const ChannelExport& channel, FileHashes& hashes) {
  std::vector<SourceFile> sources;
  for (const std::string& path : channel.sources) {
    sources.push_back(SourceOf(path, hashes));
  }
  return sources;
}

// The first channel's sidecar naming every output, and each track's own.
nlohmann::json OneFileSidecar(const ExportPlan& plan, const std::vector<ChannelResult>& results,
                              const WrittenFiles& written, SidecarFacts& first,
                              FileHashes& hashes) {
  // first.outputs already holds the first channel's files, and the GPS file if there is one, so
  // the loop starts at 1; from 0 it would list the first channel's twice.
  for (size_t i = 1; i < written.size(); ++i) {
    first.outputs.insert(first.outputs.end(), written[i].begin(), written[i].end());
  }
  nlohmann::json sidecar = SidecarJson(first);
  nlohmann::json tracks = nlohmann::json::array();
  for (size_t i = 0; i < plan.channels.size(); ++i) {
    const ChannelExport& channel = plan.channels[i];
    // Each track has its own counts and sources but the full list of outputs, which is why the
    // outputs had to be joined first.
    tracks.push_back(SidecarJson(
        {plan, channel, results[i], first.index, SourcesOf(channel, hashes), first.outputs}));
  }
  sidecar["tracks"] = std::move(tracks);
  return sidecar;
}

// How the mosaic's video was made.
nlohmann::json MosaicJson(const ExportPlan& plan, const MosaicFacts& facts) {
  nlohmann::json channels = nlohmann::json::array();
  for (const ChannelExport& channel : plan.channels) {
    channels.push_back(channel.frames.channel);
  }
  // The sound is that of the first channel, so its audio mode decides between its number and null;
  // the plan must have at least one channel.
  return {{"re_encoded", true},
          {"encoder", kMosaicEncoder},
          {"preset", kMosaicPreset},
          {"crf", kMosaicCrf},
          {"layout", facts.layout},
          {"channels", std::move(channels)},
          {"audio_channel", plan.channels.front().audio == AudioMode::kNone
                                ? nlohmann::json(nullptr)
                                : nlohmann::json(plan.channels.front().frames.channel)},
          {"width", facts.width},
          {"height", facts.height},
          {"frames", facts.frames},
          {"undecodable_frames", facts.undecodable}};
}

}  // namespace

void CheckArchived(const ExportPlan& plan, const std::string& path, const std::string& sha256) {
  if (plan.archived.empty()) {
    return;
  }
  const ArchivedCard* card = CardOf(plan, path);
  const std::string name = std::filesystem::path(path).filename().string();
  // With no card there is no map to search, so an end iterator of the first card's map merely
  // fills the variable. It is not compared then, because the test below checks card for null
  // first.
  const auto recorded = card != nullptr ? card->recorded_sha256.find(name)
                                        : plan.archived.front().recorded_sha256.end();
  if (card == nullptr || recorded == card->recorded_sha256.end()) {
    throw std::runtime_error(path + ": the catalogue recorded no such file of vehicle " +
                             plan.archived.front().vehicle +
                             "'s cards at ingest; nothing was "
                             "exported");
  }
  if (recorded->second != sha256) {
    throw std::runtime_error(path + ": changed since it was ingested (SHA-256 " + sha256 +
                             ", the catalogue recorded " + recorded->second + " for vehicle " +
                             card->vehicle + "'s card " + card->card + "); nothing was exported");
  }
}

namespace {

// Every card's index and every source the plan reads, against the catalogue.
void CheckAllArchived(const ExportPlan& plan, FileHashes& hashes) {
  if (plan.archived.empty()) {
    return;
  }
  // Indexes are hashed from memory and checked before the sources, so a changed index stops the
  // export without asking for a source's hash.
  for (const ArchivedCard& card : plan.archived) {
    const SourceFile index = IndexOf(IndexPath(card), *card.layout);
    CheckArchived(plan, index.path, index.sha256);
  }
  for (const ChannelExport& channel : plan.channels) {
    for (const std::string& path : channel.sources) {
      CheckArchived(plan, path, hashes.Hex(path));
    }
  }
}

}  // namespace

void CheckArchivedSources(const ExportPlan& plan, ProgressMode mode) {
  FileHashes hashes(mode);
  StartHashing(plan, hashes);
  CheckAllArchived(plan, hashes);
}

void StartHashing(const ExportPlan& plan, FileHashes& hashes) {
  for (const ChannelExport& channel : plan.channels) {
    for (const std::string& path : channel.sources) {
      hashes.Start(path, plan.layout->OpenFd(path));
    }
  }
}

std::vector<Sidecar> Sidecars(const ExportPlan& plan, const std::vector<ChannelResult>& results,
                              const WrittenFiles& written, const std::optional<WrittenFile>& gps,
                              FileHashes& hashes, const std::optional<MosaicFacts>& mosaic) {
  std::vector<Sidecar> sidecars;
  // A plan without hashes leaves here before the archive check, so for such a plan that check has
  // to be made through CheckArchivedSources.
  if (!plan.Hashed()) {
    return sidecars;
  }
  CheckAllArchived(plan, hashes);
  const SourceFile index = IndexOf(plan);
  for (size_t i = 0; i < plan.channels.size(); ++i) {
    const ChannelExport& channel = plan.channels[i];
    if (channel.sidecar.path.empty()) {
      continue;
    }
    // outputs is a copy of written[i], so adding to it below leaves the caller's list as it was.
    SidecarFacts facts{plan, channel, results[i], index, SourcesOf(channel, hashes), written[i]};
    if (gps) {
      facts.outputs.push_back(*gps);
    }
    nlohmann::json sidecar = SidecarJson(facts);
    if (plan.one_file || plan.mosaic) {
      sidecar = OneFileSidecar(plan, results, written, facts, hashes);
    }
    // Added last, since the replacement above would drop it.
    if (mosaic) {
      sidecar["mosaic"] = MosaicJson(plan, *mosaic);
    }
    sidecars.push_back({channel.sidecar, std::move(sidecar)});
  }
  return sidecars;
}

}  // namespace quodex::cli
