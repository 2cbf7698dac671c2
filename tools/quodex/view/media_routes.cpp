#include "view/media_routes.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "media/fmp4_writer.h"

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

struct SegmentRequest {
  FragmentEntry fragment;
  std::shared_ptr<const FragmentScan> scan;
  uint64_t start = 0;
  uint64_t end = UINT64_MAX;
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
    const long from = request.Number("from", 0, static_cast<long>(keys.size()) - 1);
    const long count = request.Number("n", 1, kMaxKeyFramesPerSegment);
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
