// The readers the host holds open. A handle is followed only while its reader
// is among them, so that a closed or made-up handle is refused, not used.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "boundary/result_codes.h"
#include "exports/export_guard.h"
#include "quodex.h"

namespace quodex {

class CRecFile;

namespace live_readers_detail {

inline constexpr size_t kRecentSlots = 16;

// Handles found open lately, one slot per hash of the handle, so that a call
// on an open handle costs one load and takes no lock. Slots are set and
// cleared under the set's lock only.
extern std::atomic<ReaderHandle> recent[kRecentSlots];

inline size_t SlotOf(ReaderHandle handle) {
  // Readers are heap blocks: the low bits tell little apart.
  const auto bits = static_cast<uintptr_t>(handle) >> 4;
  return static_cast<size_t>((bits ^ (bits >> 7)) % kRecentSlots);
}

CRecFile* FindInSet(ReaderHandle handle);

}  // namespace live_readers_detail

// Throws std::bad_alloc when the set cannot grow; the reader is then not
// added.
void AddLiveReader(CRecFile* reader);

// The reader behind handle, or nullptr for 0 and for a handle that names no
// open reader, which is traced.
inline CRecFile* FindLiveReader(ReaderHandle handle) {
  const size_t slot = live_readers_detail::SlotOf(handle);
  // An empty slot holds 0, so handle 0 may end here too, as nullptr.
  if (live_readers_detail::recent[slot].load(std::memory_order_acquire) == handle) {
    return reinterpret_cast<CRecFile*>(handle);
  }
  return handle == 0 ? nullptr : live_readers_detail::FindInSet(handle);
}

// A file export's work on the open reader behind handle, guarded; 1 when
// the handle names no open reader.
template <typename Operation>
int32_t GuardedOnReader(ReaderHandle handle, Operation&& operation) noexcept {
  return Guarded(kFailure, [&] {
    CRecFile* reader = FindLiveReader(handle);
    return reader == nullptr ? kFailure : operation(*reader);
  });
}

// Removes the reader from the set and hands it over for destruction; nullptr
// (traced) when handle names no open reader.
CRecFile* TakeLiveReader(ReaderHandle handle);

}  // namespace quodex
