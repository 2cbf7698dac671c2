// The card is read through the store room only, the way 'check' and the
// report read it, so that the catalogue holds what those commands show.
#include "archive/card_record.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "output/file_hashes.h"
#include "output/sha256.h"
#include "store/fragment_select.h"
#include "store/frame_pump.h"
#include "store/library_session.h"
#include "store/store_check.h"
#include "store/store_layout.h"
#include "times.h"

namespace quodex::cli::inline archive {

namespace {

namespace fs = std::filesystem;

// Drops the folder part, so the catalogue's names do not depend on where the card was mounted:
// "/mnt/card/STV00001.DAT" becomes "STV00001.DAT".
std::string NameOf(const std::string& path) {
  return fs::path(path).filename().string();
}

void AddFiles(const std::string& root, const StoreLayout& layout, ProgressMode mode,
              CardRecord* card) {
  // The index is hashed from the bytes the layout already holds, not from a second read of the
  // file. It goes into the list before any data file, which keeps the header's promise that the
  // index comes first.
  Sha256 index_hash;
  index_hash.Add(layout.index_bytes);
  card->index_sha256 = index_hash.Hex();
  card->files.push_back({kIndexFileName, "index", layout.index_bytes.size(), card->index_sha256});
  FileHashes hashes(mode);
  std::vector<std::pair<std::string, std::string>> data;  // path, role
  for (const DataFileLayout& file : layout.files) {
    // Several layout entries may name the same path; only the first is hashed and listed, so a
    // file gets one row however many entries point to it.
    const bool seen = std::any_of(data.begin(), data.end(),
                                  [&](const auto& known) { return known.first == file.path; });
    if (file.exists && !seen) {
      data.emplace_back(file.path, "data");
      hashes.Start(file.path, layout.OpenFd(file.path));
    }
  }
  for (const std::string& name : layout.unnamed_files) {
    const std::string path = (fs::path(root) / name).string();
    data.emplace_back(path, "unnamed data");
    hashes.Start(path);
  }
  // Digests are collected only after every file has been started, in the order the files were
  // added: those the layout names, then the unnamed ones.
  for (const auto& [path, role] : data) {
    std::error_code error;
    // The overload with an error code does not throw: a file whose size cannot be read is recorded
    // with size 0 and its digest is still asked for.
    const uintmax_t size = fs::file_size(path, error);
    card->files.push_back({NameOf(path), role, error ? 0 : size, hashes.Hex(path)});
  }
}

void AddFindings(const CheckReport& check, CardRecord* card) {
  for (const Finding& finding : check.findings) {
    // The kind is told from the wording of the problem alone, so this phrase must stay in step
    // with the text the check writes; otherwise unlisted footage would be filed as damage.
    const bool unlisted = finding.problem.find("no trailer lists") != std::string::npos;
    // A negative fragment number means the finding concerns no single fragment and is stored as no
    // value.
    card->findings.push_back({unlisted ? "unlisted footage" : "damage", NameOf(finding.file),
                              finding.fragment < 0 ? std::nullopt : std::optional(finding.fragment),
                              finding.problem});
  }
}

// Rejects NaN, infinities and positions out of range, and exactly 0, 0, which is taken as no
// position. A point on the equator at longitude 10 still passes, since both must be zero to fail.
bool IsFix(const GpsPoint& point) {
  return std::isfinite(point.latitude) && std::isfinite(point.longitude) &&
         std::fabs(point.latitude) <= 90 && std::fabs(point.longitude) <= 180 &&
         !(point.latitude == 0 && point.longitude == 0);
}

// Every channel of a vehicle is in one place: a fragment is read for its
// fixes only where no lower channel's fragment gave them, so that a card is
// read about once rather than once per channel.
void AddFixes(const std::vector<FragmentEntry>& all, const StoreLayout& layout, CardRecord* card) {
  std::vector<const FragmentEntry*> order;
  for (const FragmentEntry& entry : all) {
    order.push_back(&entry);
  }
  // Channel comes first and time second, so all of a lower channel's fragments have had their
  // chance to cover a time before a higher channel is looked at.
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    return a->channel != b->channel ? a->channel < b->channel : a->start_utc_us < b->start_utc_us;
  });
  std::vector<std::pair<int64_t, int64_t>> covered;
  std::map<int64_t, FixRecord> fixes;  // by instant: one fix a moment
  for (const FragmentEntry* entry : order) {
    // One earlier span must hold the whole fragment; spans are not joined. With 08:00 to 08:10
    // covered, a fragment from 08:02 to 08:08 is skipped, but one from 08:05 to 08:15 is read in
    // full.
    const bool done = std::any_of(covered.begin(), covered.end(), [&](const auto& span) {
      return span.first <= entry->start_utc_us && entry->EndUtcUs() <= span.second;
    });
    if (done) {
      continue;
    }
    bool any = false;
    try {
      FragmentReader reader(*entry, layout);
      StreamFrame frame;
      while (reader.Next(&frame)) {
        if (frame.kind != QUODEX_FRAME_POSITION) {
          continue;
        }
        const GpsPoint point = ToGpsPoint(frame);
        if (IsFix(point)) {
          const int64_t at = entry->UtcOf(frame.pts);
          // emplace keeps the entry already there, so when two channels give a fix for the same
          // instant the lower channel's stands.
          fixes.emplace(at, FixRecord{at, point.latitude, point.longitude, point.speed_kmh});
          any = true;
        }
      }
    } catch (const std::runtime_error&) {
      // A fragment the library cannot open gives no fixes; the check names it.
    }
    // A fragment without one valid fix covers nothing, which leaves the same time open to the next
    // channel.
    if (any) {
      covered.emplace_back(entry->start_utc_us, entry->EndUtcUs());
    }
  }
  for (const auto& [at, fix] : fixes) {
    card->fixes.push_back(fix);
  }
}

void AddFragments(const StoreSession& session, CardRecord* card) {
  const std::vector<FragmentEntry> all = session.AllFragments();
  const std::vector<std::string> ids = FragmentIds(all);
  // The listing order is a list of indexes into all, and ids runs parallel to all, so both must be
  // read with the same i.
  for (size_t i : ListingOrder(all)) {
    const FragmentEntry& entry = all[i];
    const DataFileLayout* file =
        FileOfFragment(session.layout(), entry.channel, entry.start_second);
    card->fragments.push_back({ids[i], entry.channel, entry.start_utc_us, entry.EndUtcUs(),
                               RecorderClock(entry.start_second, "%Y-%m-%dT%H:%M:%S"),
                               RecorderClock(entry.EndSecond(), "%Y-%m-%dT%H:%M:%S"),
                               file == nullptr ? "" : NameOf(file->path)});
  }
  AddFixes(all, session.layout(), card);
}

}  // namespace

CardRecord ReadCardRecord(const std::string& root, ProgressMode mode) {
  if (!fs::is_directory(root)) {
    throw std::runtime_error(root + ": not a folder (name the card's root folder)");
  }
  CardRecord card;
  card.zone = ZoneName();
  StoreLayout layout = ReadStoreLayout(root);
  // The check runs before any hashing, so an unreadable card is refused before its data files are
  // read for their digests.
  const CheckReport check = CheckCard(layout, root, mode);
  if (check.unreadable) {
    throw std::runtime_error(
        root + ": cannot be ingested, the card is unreadable: " + check.unreadable_reason);
  }
  // Any finding makes the verdict "damaged", unlisted footage included.
  card.verdict = check.findings.empty() ? "clean" : "damaged";
  AddFindings(check, &card);
  AddFiles(root, layout, mode, &card);
  // The layout is moved into the session here, so everything that needs the local one, the check
  // and the hashing, has to come before this line.
  const StoreSession session(root, std::move(layout));
  AddFragments(session, &card);
  return card;
}

}  // namespace quodex::cli::inline archive
