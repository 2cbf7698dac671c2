/*
 * Keeps the set of handles that name open readers, so that a handle can be checked without
 * touching the memory it points to. AddLiveReader enters a reader, FindInSet looks one up, and
 * TakeLiveReader removes it and leaves the caller to delete it. Handles found are also noted in
 * the recent slots.
 */
#include "exports/live_readers.h"

#include <cinttypes>
#include <mutex>
#include <unordered_set>

#include "core/trace.h"

namespace quodex {

namespace live_readers_detail {
std::atomic<ReaderHandle> recent[kRecentSlots] = {};
}

namespace {

using live_readers_detail::recent;
using live_readers_detail::SlotOf;

struct LiveSet {
  std::mutex lock;
  std::unordered_set<ReaderHandle> handles;
};

// Made on first use, safely even when two threads get there together, and
// never destroyed: a host may close readers while the process ends.
LiveSet& Live() {
  static LiveSet* const live = new LiveSet();
  return *live;
}

void TraceNotOpen(ReaderHandle handle) {
  Trace("[handle] %" PRIdPTR " not open\r\n", handle);
}

}  // namespace

void AddLiveReader(CRecFile* reader) {
  LiveSet& live = Live();
  const std::lock_guard<std::mutex> hold(live.lock);
  live.handles.insert(reinterpret_cast<ReaderHandle>(reader));
}

CRecFile* live_readers_detail::FindInSet(ReaderHandle handle) {
  if (handle == 0) {
    return nullptr;
  }
  LiveSet& live = Live();
  {
    const std::lock_guard<std::mutex> hold(live.lock);
    if (live.handles.count(handle) != 0) {
      // Stored while the lock is held; otherwise TakeLiveReader on another thread could erase the
      // handle first and a closed reader would then reappear in its slot.
      recent[SlotOf(handle)].store(handle, std::memory_order_release);
      return reinterpret_cast<CRecFile*>(handle);
    }
  }
  TraceNotOpen(handle);
  return nullptr;
}

CRecFile* TakeLiveReader(ReaderHandle handle) {
  if (handle == 0) {
    return nullptr;
  }
  LiveSet& live = Live();
  {
    const std::lock_guard<std::mutex> hold(live.lock);
    if (live.handles.erase(handle) != 0) {
      std::atomic<ReaderHandle>& slot = recent[SlotOf(handle)];
      // Handles can share a slot, so it is cleared only when it still holds this one.
      if (slot.load(std::memory_order_relaxed) == handle) {
        slot.store(0, std::memory_order_release);
      }
      return reinterpret_cast<CRecFile*>(handle);
    }
  }
  TraceNotOpen(handle);
  return nullptr;
}

}  // namespace quodex
