#include "reader/reader_slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace quodex {
namespace {

constexpr uint32_t kFresh = 8;
constexpr uint32_t kMax = 16;
using SmallArena = SlotArena<kFresh, kMax, 4>;
constexpr size_t kBlock = 600;

bool AllZero(const void* block) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  return std::all_of(bytes, bytes + kBlock, [](unsigned char b) { return b == 0; });
}

TEST(SlotArena, FreedSlotsComeBackOnlyAfterTheFreshOnesOldestFirst) {
  SmallArena arena;
  std::vector<void*> first;
  for (uint32_t i = 0; i < kFresh; ++i) {
    void* block = arena.Allocate(kBlock);
    ASSERT_NE(block, nullptr);
    first.push_back(block);
  }
  EXPECT_EQ(std::set<void*>(first.begin(), first.end()).size(), kFresh);
  for (auto it = first.rbegin(); it != first.rend(); ++it) {
    std::memset(*it, 0xAB, kBlock);
    arena.Free(*it);
  }
  // The budget is spent: the slots come back in the order they were freed,
  // their memory given back to the system in between.
  for (auto it = first.rbegin(); it != first.rend(); ++it) {
    void* block = arena.Allocate(kBlock);
    EXPECT_EQ(block, *it);
    EXPECT_TRUE(AllZero(block));
  }
  for (void* block : first) {
    arena.Free(block);
  }
}

TEST(SlotArena, BeyondTheBudgetOnlyWhileEverySlotIsInUse) {
  SmallArena arena;
  EXPECT_EQ(arena.Allocate(SmallArena::kMinSlotBytes), nullptr);
  std::vector<void*> live;
  for (uint32_t i = 0; i < kMax; ++i) {
    live.push_back(arena.Allocate(kBlock));
    ASSERT_NE(live.back(), nullptr);
  }
  EXPECT_EQ(arena.Allocate(kBlock), nullptr);
  arena.Free(live[3]);
  EXPECT_EQ(arena.Allocate(kBlock), live[3]);
  for (void* block : live) {
    arena.Free(block);
  }
}

// Random opening and closing: a freed slot is not handed out again before
// kFresh - n further blocks were taken, n being the blocks in use (itself
// included) when it was freed; and no slot is handed out twice at once.
TEST(SlotArena, FreedSlotWaitsForTheBudgetLessThoseInUse) {
  SmallArena arena;
  std::mt19937 random(20240611);
  std::vector<void*> live;
  struct Freed {
    long taken_then;
    size_t in_use_then;
  };
  std::map<void*, Freed> freed;
  long taken = 0;
  long reused = 0;
  for (int step = 0; step < 5000; ++step) {
    const bool take = live.empty() || (live.size() < 12 && random() % 2 == 0);
    if (take) {
      void* block = arena.Allocate(kBlock);
      ASSERT_NE(block, nullptr);
      ASSERT_EQ(std::count(live.begin(), live.end(), block), 0);
      ASSERT_TRUE(AllZero(block));
      const auto was = freed.find(block);
      if (was != freed.end()) {
        ASSERT_GE(taken - was->second.taken_then,
                  static_cast<long>(kFresh) - static_cast<long>(was->second.in_use_then))
            << "step " << step;
        freed.erase(was);
        ++reused;
      }
      ++taken;
      std::memset(block, 0x5C, kBlock);
      live.push_back(block);
    } else {
      const size_t at = random() % live.size();
      void* block = live[at];
      freed[block] = {taken, live.size()};
      live.erase(live.begin() + static_cast<long>(at));
      arena.Free(block);
    }
  }
  EXPECT_GT(reused, 1000);
  for (void* block : live) {
    arena.Free(block);
  }
}

}  // namespace
}  // namespace quodex
