#include "store/catalogue_order.h"

#include <cstdint>
#include <vector>

#include "times.h"

namespace quodex::cli::inline store {

namespace {

struct Loaded {
  uint32_t start = 0;  // reduced
  FragmentLocation location;
};

// Every record the library's load takes, in the order it takes them: the
// index's files in turn, each file's table in turn, ascending times only.
std::vector<Loaded> LoadOrder(const StoreLayout& layout, uint32_t bias) {
  std::vector<Loaded> loaded;
  for (const DataFileLayout& file : layout.files) {
    for (size_t i = 0; i < file.fragments.size(); ++i) {
      const FragmentRecord& record = file.fragments[i];
      if (record.HasAscendingTimes()) {
        loaded.push_back({record.start_time - bias, {&file, &record, i}});
      }
    }
  }
  return loaded;
}

// The catalogue sorts its fragments through a binary min-heap keyed by start
// alone; fragments of equal start leave it in an order that depends on the
// heap's shape, so the same heap is built here. It must move elements exactly
// as the library's does: a hole sifted up on a push; on a pop, the hole sent
// down along the smaller child (the left one on a tie) to a leaf, then the
// last element sifted up from there.
class StartHeap {
 public:
  bool empty() const { return slots_.empty(); }

  void Push(const Loaded* item) {
    size_t hole = slots_.size();
    slots_.push_back(item);
    for (; hole > 0 && slots_[Parent(hole)]->start > item->start; hole = Parent(hole)) {
      slots_[hole] = slots_[Parent(hole)];
    }
    slots_[hole] = item;
  }

  const Loaded* Pop() {
    const Loaded* smallest = slots_.front();
    const Loaded* last = slots_.back();
    slots_.pop_back();
    const size_t size = slots_.size();
    if (size == 0) {
      return smallest;
    }
    size_t hole = 0;
    for (size_t right = 2; right < size; right = 2 * hole + 2) {
      const size_t child = slots_[right]->start > slots_[right - 1]->start ? right - 1 : right;
      slots_[hole] = slots_[child];
      hole = child;
    }
    if (2 * hole + 2 == size) {
      slots_[hole] = slots_[size - 1];
      hole = size - 1;
    }
    for (; hole > 0 && slots_[Parent(hole)]->start > last->start; hole = Parent(hole)) {
      slots_[hole] = slots_[Parent(hole)];
    }
    slots_[hole] = last;
    return smallest;
  }

 private:
  static size_t Parent(size_t slot) { return (slot - 1) / 2; }

  std::vector<const Loaded*> slots_;
};

bool Names(const Loaded& item, const FragmentEntry& fragment) {
  return item.location.file->index.chan == fragment.channel &&
         SameStartSecond(item.start, fragment.start_second);
}

}  // namespace

std::optional<FragmentLocation> LocateListed(const StoreLayout& layout,
                                             const FragmentEntry& fragment) {
  const auto bias = static_cast<uint32_t>(HostStoreClockBias());
  const std::vector<Loaded> loaded = LoadOrder(layout, bias);
  std::vector<const Loaded*> named;
  for (const Loaded& item : loaded) {
    if (Names(item, fragment)) {
      named.push_back(&item);
    }
  }
  if (named.size() > 1) {
    // Only a store with fragments of one second pays for the sort.
    named.clear();
    StartHeap heap;
    for (const Loaded& item : loaded) {
      heap.Push(&item);
    }
    while (!heap.empty() && named.size() < static_cast<size_t>(fragment.same_second_rank)) {
      const Loaded* item = heap.Pop();
      if (Names(*item, fragment)) {
        named.push_back(item);
      }
    }
  }
  const auto rank = static_cast<size_t>(fragment.same_second_rank);
  if (rank < 1 || rank > named.size()) {
    return std::nullopt;
  }
  const FragmentRecord& record = *named[rank - 1]->location.record;
  // A layout read apart from the library's load could differ from it: better
  // no fragment than another one.
  if ((record.end_time - record.start_time) * 1000u != fragment.duration_ms) {
    return std::nullopt;
  }
  return named[rank - 1]->location;
}

}  // namespace quodex::cli::inline store
