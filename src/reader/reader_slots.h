// Where readers live. A reader's address is the host's handle, and a closed
// handle can be told from an open one only while no later reader sits at the
// same address. So each reader gets a slot of address space of its own: its
// pages go back to the system when the reader is destroyed, the range stays
// reserved, and a slot is handed out again only once the budget of fresh
// slots is spent, the one freed longest ago first.
//
// With F fresh slots, a slot freed while n slots were in use (itself
// included) is not handed out again before F - n further slots have been
// taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace quodex {

template <uint32_t kFreshSlots, uint32_t kMaxSlots, uint32_t kSlotsPerChunk>
class SlotArena {
  static_assert(kFreshSlots <= kMaxSlots && kMaxSlots % kSlotsPerChunk == 0);

 public:
  // Whole pages, so that each slot's memory is given back on its own.
  static constexpr size_t kMinSlotBytes = 4096;
  // Before each block: the number of its slot.
  static constexpr size_t kHeaderBytes = alignof(std::max_align_t);

  // Provided, so that making an arena never clears its tables.
  SlotArena() noexcept {}
  SlotArena(const SlotArena&) = delete;
  SlotArena& operator=(const SlotArena&) = delete;

  // A zero-filled block of bytes at the start of a slot's usable memory;
  // nullptr when it does not fit a slot or no slot can be had.
  void* Allocate(size_t bytes) noexcept {
    const std::lock_guard<std::mutex> hold(lock_);
    if (slot_bytes_ == 0) {
      const size_t page = platform::PageSize();
      slot_bytes_ = (kMinSlotBytes + page - 1) / page * page;
    }
    if (bytes > slot_bytes_ - kHeaderBytes) {
      return nullptr;
    }
    // Fresh slots while the budget lasts, and beyond it only when every slot
    // is in use; with no address space left for fresh ones, a freed one.
    const bool fresh = (handed_out_ < kFreshSlots || oldest_freed_ == kNone) &&
                       handed_out_ < kMaxSlots && ChunkReady();
    if (!fresh && oldest_freed_ == kNone) {
      return nullptr;
    }
    const uint32_t index = fresh ? handed_out_ : oldest_freed_;
    auto* start = static_cast<unsigned char*>(SlotStart(index));
    if (!platform::CommitPages(start, slot_bytes_)) {
      return nullptr;
    }
    if (fresh) {
      ++handed_out_;
    } else {
      oldest_freed_ = next_freed_[index];
      if (oldest_freed_ == kNone) {
        newest_freed_ = kNone;
      }
    }
    std::memcpy(start, &index, sizeof index);
    return start + kHeaderBytes;
  }

  // block: from Allocate, or nullptr.
  void Free(void* block) noexcept {
    if (block == nullptr) {
      return;
    }
    unsigned char* start = static_cast<unsigned char*>(block) - kHeaderBytes;
    uint32_t index = 0;
    std::memcpy(&index, start, sizeof index);
    const std::lock_guard<std::mutex> hold(lock_);
    platform::DecommitPages(start, slot_bytes_);
    next_freed_[index] = kNone;
    if (newest_freed_ == kNone) {
      oldest_freed_ = index;
    } else {
      next_freed_[newest_freed_] = index;
    }
    newest_freed_ = index;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Whether the chunk of the next fresh slot is reserved; chunks are
  // reserved in order, as their first slot is needed.
  bool ChunkReady() noexcept {
    if (handed_out_ / kSlotsPerChunk < reserved_chunks_) {
      return true;
    }
    void* chunk = platform::ReserveAddressSpace(size_t{kSlotsPerChunk} * slot_bytes_);
    if (chunk == nullptr) {
      return false;
    }
    chunks_[reserved_chunks_++] = chunk;
    return true;
  }

  void* SlotStart(uint32_t index) const noexcept {
    return static_cast<unsigned char*>(chunks_[index / kSlotsPerChunk]) +
           size_t{index % kSlotsPerChunk} * slot_bytes_;
  }

  std::mutex lock_;
  size_t slot_bytes_ = 0;
  uint32_t handed_out_ = 0;  // slots ever handed out fresh
  // The freed slots in the order they were freed, linked by next_freed_.
  uint32_t oldest_freed_ = kNone;
  uint32_t newest_freed_ = kNone;
  uint32_t reserved_chunks_ = 0;
  // Neither is read where it was not written, so neither is cleared: their
  // pages cost memory only once used.
  uint32_t next_freed_[kMaxSlots];
  void* chunks_[kMaxSlots / kSlotsPerChunk];
};

}  // namespace quodex
