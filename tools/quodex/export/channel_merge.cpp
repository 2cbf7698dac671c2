/*
 * Runs one frame pump per channel on its own thread and lets them write in turn, so that frames
 * reach the sinks in the order of their output times. A pump sends its frames through a Gate,
 * which gives the frame's time to the shared Baton and blocks until no waiting pump has an earlier
 * one. The first error wakes the waiting pumps, which then stop, and it is rethrown once the
 * threads are joined.
 */
#include "export/channel_merge.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace quodex::cli {

namespace {

// Ends a waiting pump once another has failed.
struct Abandoned {};

// No pump's index: what running_ holds while PassOn searches, and afterwards once every pump is
// done.
constexpr size_t kNobody = SIZE_MAX;

class Baton {
 public:
  explicit Baton(size_t count) : next_(count), started_(count, false), done_(count, false) {}

  void AwaitStart(size_t who) {
    std::unique_lock lock(mutex_);
    Await(lock, who);
    started_[who] = true;
  }

  // Before a frame at that time is handed on: waits until it comes first.
  void Enter(size_t who, uint64_t at) {
    std::unique_lock lock(mutex_);
    next_[who] = at;
    // Only the pump whose turn it is gets here, so each started pump that is not done now has its
    // time in next_ and PassOn overlooks none.
    PassOn();
    Await(lock, who);
    next_[who].reset();
  }

  void Leave(size_t who, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    done_[who] = true;
    if (error && !error_) {
      error_ = error;
    }
    PassOn();
  }

  // Takes no lock, so it is read only after the threads are joined.
  std::exception_ptr error() const { return error_; }

 private:
  void Await(std::unique_lock<std::mutex>& lock, size_t who) {
    turn_changed_.wait(lock, [&] { return running_ == who || error_; });
    if (error_) {
      throw Abandoned{};
    }
  }

  // To a pump that has not started, else to the earliest next frame.
  void PassOn() {
    running_ = kNobody;
    for (size_t i = 0; i < next_.size() && running_ == kNobody; ++i) {
      if (!done_[i] && !started_[i]) {
        running_ = i;
      }
    }
    if (running_ == kNobody) {
      for (size_t i = 0; i < next_.size(); ++i) {
        // Strictly earlier, so of equal times the lower index goes first: with 40, 20 and 20, pump
        // 1 runs.
        if (!done_[i] && next_[i] && (running_ == kNobody || *next_[i] < *next_[running_])) {
          running_ = i;
        }
      }
    }
    turn_changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::vector<std::optional<uint64_t>> next_;
  std::vector<bool> started_;
  std::vector<bool> done_;
  size_t running_ = 0;
  std::exception_ptr error_;
};

// Waits for its turn before each frame.
class Gate : public FrameSink {
 public:
  Gate(Baton& baton, size_t who, const MergedChannel& merged)
      : baton_(baton), who_(who), merged_(merged) {}
  void Video(uint64_t pts, std::span<const uint8_t> data, bool key) override {
    Enter(pts);
    merged_.sink->Video(pts, data, key);
  }
  void Audio(uint64_t pts, std::span<const uint8_t> data) override {
    Enter(pts);
    merged_.sink->Audio(pts, data);
  }
  void Gps(const GpsPoint& point) override {
    Enter(point.pts);
    merged_.sink->Gps(point);
  }

 private:
  // Ordered by output time, with closed gaps taken out; the sink itself still gets the pts
  // unchanged.
  void Enter(uint64_t pts) { baton_.Enter(who_, merged_.channel->OutputPts(pts)); }

  Baton& baton_;
  size_t who_;
  const MergedChannel& merged_;
};

void RunPump(Baton& baton, size_t who, const MergedChannel& merged, PumpCounts& counts) {
  std::exception_ptr error;
  try {
    baton.AwaitStart(who);
    Gate gate(baton, who, merged);
    counts = PumpFrames(merged.channel->frames, gate, *merged.progress);
  } catch (const Abandoned&) {
  } catch (...) {
    error = std::current_exception();
  }
  // Reached after Abandoned too, then with a null error. Without it the other pumps would wait for
  // a turn that never comes.
  baton.Leave(who, error);
}

}  // namespace

std::vector<PumpCounts> PumpMerged(const std::vector<MergedChannel>& channels) {
  Baton baton(channels.size());
  std::vector<PumpCounts> counts(channels.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < channels.size(); ++i) {
    threads.emplace_back(RunPump, std::ref(baton), i, std::cref(channels[i]), std::ref(counts[i]));
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  if (baton.error()) {
    std::rethrow_exception(baton.error());
  }
  return counts;
}

}  // namespace quodex::cli
