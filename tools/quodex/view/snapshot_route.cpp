/*
 * Answers a request for a still by parsing the body strictly, finding the fragment and the key
 * frame to decode from, and writing a PNG and its JSON sidecar as a pair. Bad input is reported by
 * exception type, which Snapshots::Take turns into a status code. Write completes both files
 * before it publishes either. One Snapshots object serves the route, and its mutex keeps decoding,
 * naming and publishing to one request at a time.
 */
#include "view/snapshot_route.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "json_text.h"
#include "media/frame_still.h"
#include "output/file_hashes.h"
#include "output/output_file.h"
#include "output/output_guard.h"
#include "times.h"
#include "version.h"

namespace quodex::cli::view {

namespace {

struct StillRequest {
  std::string fragment;
  int channel = 0;
  uint64_t pts = 0;
};

// A time stamp the fragment cannot show: 422.
class OutsideFragment : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

StillRequest ParseStill(const std::string& body) {
  // A key given twice is refused: which one would count cannot be told.
  std::set<std::string> keys;
  bool repeated = false;
  const auto note_keys = [&](int depth, nlohmann::json::parse_event_t event,
                             nlohmann::json& parsed) {
    // Depth 1 is the outermost object; keys of nested objects aren't compared with these. The
    // insert stands left of the ||, so each key is noted even after a repeat.
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      repeated = !keys.insert(parsed.get<std::string>()).second || repeated;
    }
    return true;
  };
  // The parsed object holds one value per key, so only the callback can see a repeat. With
  // exceptions off, a malformed body gives a discarded value, which isn't an object and is refused
  // below.
  const nlohmann::json j = nlohmann::json::parse(body, note_keys, false);
  // is_number_integer takes negative integers too, so -1 gets past here to the range checks and
  // their own messages, while 1.5 is refused here.
  if (!j.is_object() || repeated || j.size() != 3 || !j.contains("frag") ||
      !j["frag"].is_string() || !j.contains("ch") || !j["ch"].is_number_integer() ||
      !j.contains("pts_us") || !j["pts_us"].is_number_integer()) {
    throw std::invalid_argument("a snapshot needs frag, ch and pts_us, each once, and no more");
  }
  // Compared before any narrowing: 4294967297 is no channel 1.
  if (!j["ch"].is_number_unsigned() || j["ch"].get<uint64_t>() > 255) {
    throw std::invalid_argument("ch is a number from 0 to 255");
  }
  if (!j["pts_us"].is_number_unsigned()) {
    throw std::invalid_argument("pts_us is a time stamp, not below 0");
  }
  return {j["frag"].get<std::string>(), static_cast<int>(j["ch"].get<uint64_t>()),
          j["pts_us"].get<uint64_t>()};
}

// The key frame at or before pts in the fragment's video.
uint64_t KeyFrameBefore(const FragmentScan& scan, uint64_t pts) {
  const auto& keys = scan.key_frames;
  if (keys.empty() || pts < keys.front() || pts >= scan.end_pts) {
    throw OutsideFragment(
        keys.empty() ? "the fragment has no key frame to decode from"
                     : "pts_us " + std::to_string(pts) + " is outside the fragment's video, " +
                           std::to_string(keys.front()) + " to " + std::to_string(scan.end_pts));
  }
  // upper_bound finds the first key after pts, and the check above means at least one lies at or
  // before it, so there is one to step back to. With keys at 1000000 and 2000000, a pts of 1999999
  // gives 1000000, and 2000000 gives itself. The keys must be in ascending order.
  return *std::prev(std::upper_bound(keys.begin(), keys.end(), pts));
}

// "20210125-080000-040" of "2021-01-25T08:00:00.040+01:00": the reading in
// the stills' names is the one their sidecar and 'ls' show.
std::string NameStamp(const std::string& local_text_ms) {
  const std::string& t = local_text_ms;
  // The milliseconds end at index 22, so 23 characters are the least needed; the zone after them
  // is ignored.
  if (t.size() < 23) {
    throw std::runtime_error("unexpected time text " + t);
  }
  return t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "-" + t.substr(11, 2) +
         t.substr(14, 2) + t.substr(17, 2) + "-" + t.substr(20, 3);
}

bool Exists(const std::filesystem::path& path) {
  // symlink_status doesn't follow links, so a dangling link counts as taken too.
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() !=
         std::filesystem::file_type::not_found;
}

// "DIR/still-STAMP-chN" whose .png and .json are both free; a second still
// of the same reading is "still-STAMP-2-chN", as clips are named.
std::string FreeBase(const std::string& dir, const std::string& stamp, int channel) {
  for (int n = 1;; ++n) {
    const std::string name = "still-" + stamp + (n == 1 ? "" : "-" + std::to_string(n)) + "-ch" +
                             std::to_string(channel);
    const std::filesystem::path base = std::filesystem::path(dir) / name;
    if (!Exists(base.string() + ".png") && !Exists(base.string() + ".json")) {
      return base.string();
    }
  }
}

nlohmann::json FileJson(const std::string& path, uint64_t bytes, const std::string& sha256) {
  nlohmann::json file = {{"bytes", bytes}, {"sha256", sha256}};
  PutPath(file, "file", path);
  return file;
}

// The data file the fragment's frames are read from, hashed as it is now.
nlohmann::json SourcesJson(const StoreView& store, const FragmentEntry& fragment) {
  nlohmann::json sources = nlohmann::json::array();
  const DataFileLayout* file =
      FileOfFragment(store.layout(), fragment.channel, fragment.start_second);
  if (file != nullptr) {
    sources.push_back(FileJson(file->path, std::filesystem::file_size(file->path),
                               Sha256OfFile(file->path, ProgressMode::kNone)));
  }
  return sources;
}

class Snapshots {
 public:
  Snapshots(StoreView& store, std::string export_dir)
      : store_(store), export_dir_(std::move(export_dir)) {}

  // The specific exception types are caught before std::exception, their common base; behind it
  // they would all be answered with 500.
  void Take(const HttpRequest& request, HttpResponse& response) {
    try {
      const StillRequest still = ParseStill(request.body);
      const FragmentEntry fragment = store_.Find(still.fragment, still.channel);
      // Done before the lock is taken: a first scan reads the whole fragment and would hold up
      // other stills.
      const uint64_t key = KeyFrameBefore(*store_.Scan(fragment), still.pts);
      // One at a time: a still holds whole pictures, and names are chosen
      // and taken together.
      const std::lock_guard<std::mutex> hold(lock_);
      response.Json(201, Write(still, fragment, key).dump());
    } catch (const std::invalid_argument& error) {
      response.Text(400, error.what());
    } catch (const std::out_of_range& error) {
      response.Text(404, error.what());
    } catch (const OutsideFragment& error) {
      response.Text(422, error.what());
    } catch (const std::exception& error) {
      // dump throws on text that isn't UTF-8, and no catch in this function would take that, so
      // the message is made valid first.
      response.Json(500, nlohmann::json{{"error", ValidUtf8(error.what())}}.dump());
    }
  }

 private:
  nlohmann::json Write(const StillRequest& request, const FragmentEntry& fragment, uint64_t key) {
    FragmentReader reader(fragment, store_.layout());
    const FrameStill still = DecodeStill(reader, key, request.pts);
    // From still.pts, not request.pts: the file name and times tell of the picture decoded, and
    // the sidecar lists both stamps.
    const int64_t utc_us = fragment.UtcOf(still.pts);
    const std::string time = LocalTextMs(utc_us);
    const std::string base = FreeBase(export_dir_, NameStamp(time), fragment.channel);
    // Take holds lock_ here, so two requests can't both build the guard.
    if (!guard_) {
      guard_.emplace(store_.root());
    }
    guard_->Check(base + ".png", false);
    guard_->Check(base + ".json", false);

    OutputFile png(NameOutput(base + ".png"), false);
    png.Write(still.png);
    // Finish yields the hash and size that the sidecar records, so the PNG is finished before the
    // sidecar is put together.
    const WrittenFile written = png.Finish(ProgressMode::kNone);
    nlohmann::json sidecar = {{"tool", {{"name", "quodex"}, {"version", kToolVersion}}},
                              {"fragment", FragmentId(fragment)},
                              {"channel", fragment.channel},
                              // The library's time stamp, as 'quodex frames' lists it.
                              {"pts", still.pts},
                              {"requested_pts", request.pts},
                              {"key_frame_pts", key},
                              {"time", time},
                              {"time_utc", UtcTextMs(utc_us)},
                              {"zone", ZoneName()},
                              {"time_notes", TimeNotes()},
                              {"width", still.width},
                              {"height", still.height},
                              {"sources", SourcesJson(store_, fragment)},
                              {"outputs", {FileJson(written.path, written.bytes, written.sha256)}}};
    PutPath(sidecar, "store", store_.root());
    PutPath(sidecar, "fragment_path", fragment.path);
    OutputFile json(NameOutput(base + ".json"), false);
    json.Write(DumpJson(sidecar) + "\n");
    json.Finish(ProgressMode::kNone);
    png.Publish();
    // If the sidecar can't be published, the PNG is withdrawn so that no picture stays behind
    // without its sidecar, and the rethrow lets Take answer with the error.
    try {
      json.Publish();
    } catch (...) {
      png.Withdraw();
      throw;
    }
    const auto name = [](const std::string& path) {
      return std::filesystem::path(path).filename().string();
    };
    return {{"png", name(png.final_path())},
            {"sidecar", name(json.final_path())},
            {"sha256", written.sha256},
            {"width", still.width},
            {"height", still.height},
            {"time", time},
            {"pts", still.pts}};
  }

  StoreView& store_;
  std::string export_dir_;
  std::mutex lock_;
  // Made on the first still: it notes every file of the store.
  std::optional<StoreGuard> guard_;
};

}  // namespace

void AddSnapshotRoute(HttpServer& server, StoreView& store, const std::string& export_dir) {
  // Snapshots holds a mutex and can't be copied; the shared pointer lets the handler be copied and
  // keeps the object alive as long as the handler. The store is held by reference and must outlive
  // both.
  auto snapshots = std::make_shared<Snapshots>(store, export_dir);
  server.Post("/api/v1/snapshots", [snapshots](const HttpRequest& request, HttpResponse& response) {
    snapshots->Take(request, response);
  });
}

}  // namespace quodex::cli::view
