// The readers the host holds open. A handle is followed only while its reader
// is among them, so that a closed or made-up handle is refused, not used. A
// handle is the reader's address; readers are placed so that a closed one's
// address is not soon given to another (reader/reader_slots.h), or a stale
// handle would name that reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/result_codes.h"
#include "exports/export_guard.h"
#include "quodex.h"
#include "reader/rec_file.h"

namespace quodex {

namespace live_readers_detail {

inline constexpr unsigned kRecentBits = 4;
inline constexpr size_t kRecentSlots = size_t{1} << kRecentBits;

// Handles found open lately, one slot per hash of the handle, so that a call
// on an open handle costs one load and takes no lock. A slot is set only
// under the set's lock while its handle is open, and cleared under it before
// the reader is destroyed: a call made after the close returned, on that
// thread or one the host ordered after it, finds the slot cleared. Only a
// call racing the close of its own handle could still load it, which the
// host rules out, as it makes one call at a time on a handle.
extern std::atomic<ReaderHandle> recent[kRecentSlots];

#if UINTPTR_MAX > 0xFFFFFFFFu
inline constexpr uintptr_t kSpread = 0x9E3779B97F4A7C15u;
#else
inline constexpr uintptr_t kSpread = 0x9E3779B9u;
#endif

inline size_t SlotOf(ReaderHandle handle) {
  // Readers lie whole pages apart: the page number, spread by Fibonacci
  // hashing, picks the slot.
  const uintptr_t page = static_cast<uintptr_t>(handle) >> 12;
  return static_cast<size_t>((page * kSpread) >> (sizeof(uintptr_t) * 8 - kRecentBits));
}

// nullptr for 0 and, traced, for a handle that names no open reader.
CRecFile* FindInSet(ReaderHandle handle);

template <auto Operation, typename... Arguments>
[[gnu::noinline]] int32_t OperateFoundInSet(ReaderHandle handle, Arguments... arguments) noexcept {
  return Guarded(kFailure, [&] {
    CRecFile* reader = FindInSet(handle);
    return reader == nullptr ? kFailure : std::invoke(Operation, *reader, arguments...);
  });
}

}  // namespace live_readers_detail

// Throws std::bad_alloc when the set cannot grow; the reader is then not
// added.
void AddLiveReader(CRecFile* reader);

// A file export's work: the reader operation on the open reader behind
// handle, guarded; 1 for handle 0 and for one that names no open reader.
template <auto Operation, typename... Arguments>
int32_t GuardedOnReader(ReaderHandle handle, Arguments... arguments) noexcept {
  namespace detail = live_readers_detail;
  // A handle used a moment ago, the common case, costs one load and no lock.
  if (handle != 0 &&
      detail::recent[detail::SlotOf(handle)].load(std::memory_order_acquire) == handle) {
    return Guarded(kFailure, Operation, *reinterpret_cast<CRecFile*>(handle), arguments...);
  }
  return detail::OperateFoundInSet<Operation>(handle, arguments...);
}

// Removes the reader from the set and hands it over for destruction; nullptr
// for 0 and, traced, for a handle that names no open reader.
CRecFile* TakeLiveReader(ReaderHandle handle);

}  // namespace quodex
