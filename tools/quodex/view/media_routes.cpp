#include "view/media_routes.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/fmp4_writer.h"
#include "view/seek_still.h"

namespace quodex::cli::view {

namespace {

constexpr long kMaxKeyFramesPerSegment = 30;

// A fragment's frames from one key frame on, a key-frame interval at a time,
// through a reader of its own that only the request's thread uses.
class GroupReader {
 public:
  GroupReader(const StoreView& store, const FragmentEntry& fragment, uint64_t start)
      : reader_(fragment, store.layout()) {
    if (!reader_.SeekKeyFrame(start)) {
      reader_.Rewind();
    }
  }

  // The frames up to the next key frame; empty at the end.
  std::vector<cli::MediaFrame> NextGroup() {
    std::vector<cli::MediaFrame> group;
    if (pending_) {
      group.push_back(std::move(*pending_));
      pending_.reset();
    }
    cli::StreamFrame frame;
    while (reader_.Next(&frame)) {
      cli::MediaFrame owned(frame);
      if (owned.key() && !group.empty()) {
        pending_ = std::move(owned);
        break;
      }
      group.push_back(std::move(owned));
    }
    return group;
  }

 private:
  cli::FragmentReader reader_;
  std::optional<cli::MediaFrame> pending_;
};

// A library time stamp (microseconds since 1970) from the query; digits only.
uint64_t TimeParam(const HttpRequest& request, const std::string& name) {
  const std::string text = request.Param(name);
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument("the parameter '" + name +
                                "' must be a time stamp in microseconds");
  }
  return value;
}

// The key frame at or before a time of the fragment, the first before it: a
// seek gets the segment it shows in one request, before it knows the keys.
size_t KeyFrameAt(const std::vector<uint64_t>& keys, uint64_t time) {
  const auto after = std::upper_bound(keys.begin(), keys.end(), time);
  return after == keys.begin() ? 0 : static_cast<size_t>(after - keys.begin()) - 1;
}

struct SegmentRequest {
  FragmentEntry fragment;
  std::shared_ptr<const FragmentScan> scan;
  uint64_t start = 0;
  uint64_t end = UINT64_MAX;
  // Asked for by time: the picture a paused seek shows, the segment's last.
  std::optional<uint64_t> shown;
};

SegmentRequest Resolve(const HttpRequest& request, StoreView& store, bool with_range) {
  SegmentRequest segment;
  segment.fragment =
      store.Find(request.Param("frag"), static_cast<int>(request.Number("ch", 0, 255)));
  segment.scan = store.Scan(segment.fragment);
  const auto& keys = segment.scan->key_frames;
  if (keys.empty()) {
    throw std::out_of_range("the fragment has no key frame");
  }
  if (with_range) {
    const bool by_time = request.params.count("at") != 0;
    if (by_time == (request.params.count("from") != 0)) {
      throw std::invalid_argument("a segment starts at 'from' (a key frame) or 'at' (a time)");
    }
    const long from = by_time ? static_cast<long>(KeyFrameAt(keys, TimeParam(request, "at")))
                              : request.Number("from", 0, static_cast<long>(keys.size()) - 1);
    if (by_time) {
      // Before the first key frame, the first picture there is.
      segment.shown = std::max(TimeParam(request, "at"), keys[static_cast<size_t>(from)]);
    }
    const long count = by_time ? 1 : request.Number("n", 1, kMaxKeyFramesPerSegment);
    segment.start = keys[static_cast<size_t>(from)];
    const size_t last = static_cast<size_t>(from + count);
    segment.end = last < keys.size() ? keys[last] : UINT64_MAX;
  }
  return segment;
}

// Runs a handler, answering bad parameters with 400 and unknown ids with 404.
template <typename Handler>
void Answer(HttpResponse& response, Handler handler) {
  try {
    handler();
  } catch (const std::invalid_argument& error) {
    response.Text(400, error.what());
  } catch (const std::out_of_range& error) {
    response.Text(404, error.what());
  }
}

bool StreamSegment(StoreView& store, const SegmentRequest& segment, const BodyWriter& write) {
  const ScanCache::Serving serving(store.scans());
  GroupReader reader(store, segment.fragment, segment.start);
  cli::Fmp4Writer writer(*segment.scan, cli::Fmp4Writer::Part::kMedia, segment.start, write);
  for (auto group = reader.NextGroup(); !group.empty(); group = reader.NextGroup()) {
    if (group.front().pts() >= segment.end) {
      break;
    }
    if (segment.shown) {
      group = StillFrames(std::move(group), *segment.shown);
    }
    for (cli::MediaFrame& frame : group) {
      if (!writer.Write(std::move(frame))) {
        return false;  // the client went away: no more reading or encoding
      }
    }
  }
  return writer.Finish();
}

}  // namespace

void AddMediaRoutes(HttpServer& server, StoreView& store) {
  server.Get("/api/v1/media/init", [&store](const HttpRequest& request, HttpResponse& response) {
    Answer(response, [&] {
      const SegmentRequest segment = Resolve(request, store, false);
      response.status = 200;
      response.content_type = "video/mp4";
      response.stream = [segment](const BodyWriter& write) {
        cli::Fmp4Writer writer(*segment.scan, cli::Fmp4Writer::Part::kInit, 0, write);
        return true;
      };
    });
  });
  server.Get("/api/v1/media/segment", [&store](const HttpRequest& request, HttpResponse& response) {
    Answer(response, [&] {
      const SegmentRequest segment = Resolve(request, store, true);
      response.status = 200;
      response.content_type = "video/mp4";
      response.headers.push_back({"X-Media-Origin-Us", std::to_string(segment.start)});
      response.stream = [&store, segment](const BodyWriter& write) {
        return StreamSegment(store, segment, write);
      };
    });
  });
}

}  // namespace quodex::cli::view
