// The readers' own memory: every reader made for the host lives in a slot of
// the process-wide arena.
#include "reader/reader_slots.h"

#include <new>

#include "reader/qm_rec_file.h"
#include "reader/rec_file.h"

namespace quodex {

namespace {

// A slot takes 4 KiB of address space: the fresh slots take 64 MiB of a
// 32-bit process, 4 GiB of a 64-bit one, and only as readers are made.
#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr uint32_t kFreshReaderSlots = uint32_t{1} << 20;
#else
constexpr uint32_t kFreshReaderSlots = uint32_t{1} << 14;
#endif
// Readers open at once may go beyond the fresh slots, up to twice as many.
using ReaderArena = SlotArena<kFreshReaderSlots, 2 * kFreshReaderSlots, 256>;
static_assert(sizeof(CQMRecFile) <= ReaderArena::kMinSlotBytes - ReaderArena::kHeaderBytes,
              "a reader must fit its slot");

// Made on first use and never destroyed: a host may close readers while the
// process ends.
ReaderArena& Readers() {
  union NeverDestroyed {
    NeverDestroyed() : arena() {}
    ~NeverDestroyed() {}
    ReaderArena arena;
  };
  static NeverDestroyed holder;
  return holder.arena;
}

}  // namespace

void* CRecFile::operator new(std::size_t size) {
  void* block = Readers().Allocate(size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

void* CRecFile::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Readers().Allocate(size);
}

void CRecFile::operator delete(void* block) noexcept {
  Readers().Free(block);
}

void CRecFile::operator delete(void* block, const std::nothrow_t&) noexcept {
  Readers().Free(block);
}

}  // namespace quodex
