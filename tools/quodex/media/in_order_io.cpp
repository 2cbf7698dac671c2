/*
 * Puts a container's final head, and for kIndexFirst its index, at the start of the file in one
 * pass. DryOutput keeps the head's latest bytes and the tail after them, and Front turns these
 * into a ContainerFront. InOrderOutput emits that front while the muxer writes its own head, which
 * image_ collects for Finish to compare. A write that breaks the order makes Mend switch to
 * seeking for the rest of the run. HeadWritten has to come before the first body write, and Finish
 * after the last one.
 */
#include "media/in_order_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace quodex::cli::inline media {

namespace {

uint64_t ReadBig(std::span<const uint8_t> bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value = value << 8 | bytes[at + i];
  }
  return value;
}

void WriteBig(std::span<uint8_t> bytes, size_t at, size_t width, uint64_t value) {
  for (size_t i = width; i-- > 0;) {
    bytes[at + i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

bool TypeIs(std::span<const uint8_t> bytes, size_t at, const char* type) {
  return std::memcmp(bytes.data() + at, type, 4) == 0;
}

struct Box {
  size_t at = 0;
  size_t header = 8;
  size_t size = 0;
};

// The box at at, none when it does not fit before end.
std::optional<Box> BoxAt(std::span<const uint8_t> bytes, size_t at, size_t end) {
  if (end - at < 8) {
    return std::nullopt;
  }
  Box box{at, 8, static_cast<size_t>(ReadBig(bytes, at, 4))};
  // A size of 1 means that a 64-bit size follows the type, making the header 16 bytes; a size of 0
  // means the box runs to end.
  if (box.size == 1) {
    if (end - at < 16) {
      return std::nullopt;
    }
    box.header = 16;
    box.size = static_cast<size_t>(ReadBig(bytes, at + 8, 8));
  } else if (box.size == 0) {
    box.size = end - at;
  }
  // A size below the header's could keep MoveIn from getting past the box, and one beyond end
  // would lead it out of the buffer.
  if (box.size < box.header || box.size > end - at) {
    return std::nullopt;
  }
  return box;
}

// The chunk offsets in one stco (4 bytes each) or co64 (8) box.
bool MoveTable(std::span<uint8_t> bytes, const Box& box, size_t width, uint64_t shift) {
  const size_t table = box.at + box.header + 8;  // after version, flags and count
  if (box.size < box.header + 8) {
    return false;
  }
  const uint64_t count = ReadBig(bytes, table - 4, 4);
  // Dividing the room instead of multiplying count keeps a huge count from overflowing. A 32-byte
  // stco box allows (32 - 8 - 8) / 4 = 4 entries.
  if (count > (box.size - box.header - 8) / width) {
    return false;
  }
  const uint64_t limit = width == 4 ? UINT32_MAX : UINT64_MAX;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t offset = ReadBig(bytes, table + i * width, width);
    // Tested before adding: with width 4 and shift 1000, the largest offset that passes is
    // 4294966295.
    if (offset > limit - shift) {
      return false;
    }
    WriteBig(bytes, table + i * width, width, offset + shift);
  }
  return true;
}

// Walks the boxes from at to end, which have to fill that range exactly, and descends through the
// containers that lead to the chunk tables; other boxes are stepped over. A failure may leave
// earlier tables already moved, so MoveChunkOffsets works on a copy and drops it.
bool MoveIn(std::span<uint8_t> bytes, size_t at, size_t end, uint64_t shift) {
  while (at < end) {
    const std::optional<Box> box = BoxAt(bytes, at, end);
    if (!box) {
      return false;
    }
    bool fine = true;
    if (TypeIs(bytes, at + 4, "moov") || TypeIs(bytes, at + 4, "trak") ||
        TypeIs(bytes, at + 4, "mdia") || TypeIs(bytes, at + 4, "minf") ||
        TypeIs(bytes, at + 4, "stbl")) {
      fine = MoveIn(bytes, at + box->header, at + box->size, shift);
    } else if (TypeIs(bytes, at + 4, "stco")) {
      fine = MoveTable(bytes, *box, 4, shift);
    } else if (TypeIs(bytes, at + 4, "co64")) {
      fine = MoveTable(bytes, *box, 8, shift);
    }
    if (!fine) {
      return false;
    }
    at += box->size;
  }
  return true;
}

// Where the media data starts in an MP4 head: the placeholder box before
// mdat (free in MP4, wide in MOV) that a large file's mdat header takes
// over, or mdat itself.
std::optional<uint64_t> MediaDataAt(std::span<const uint8_t> head) {
  for (size_t at = 0; at < head.size();) {
    const std::optional<Box> box = BoxAt(head, at, head.size());
    // The type is looked at before box is required: mdat's size can count media data beyond the
    // head, and BoxAt then finds no fit although the start is right.
    if (head.size() - at >= 8 && (TypeIs(head, at + 4, "wide") || TypeIs(head, at + 4, "free") ||
                                  TypeIs(head, at + 4, "mdat"))) {
      return at;
    }
    if (!box) {
      return std::nullopt;
    }
    at += box->size;
  }
  return std::nullopt;
}

// An unknown whence gives base -1 and so -EINVAL, as does a position before 0. Positions past end
// are allowed. With end 100, SEEK_END and -8 give 92.
int64_t NewPosition(int64_t offset, int whence, uint64_t pos, uint64_t end) {
  const int64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<int64_t>(pos)
                       : whence == SEEK_END ? static_cast<int64_t>(end)
                                            : -1;
  return base < 0 || base + offset < 0 ? -EINVAL : base + offset;
}

}  // namespace

std::optional<std::vector<uint8_t>> MoveChunkOffsets(std::span<const uint8_t> moov,
                                                     uint64_t shift) {
  std::vector<uint8_t> moved(moov.begin(), moov.end());
  if (!MoveIn(moved, 0, moved.size(), shift)) {
    return std::nullopt;
  }
  return moved;
}

int DryOutput::Write(std::span<const uint8_t> bytes) {
  const uint64_t at = pos_;
  pos_ += bytes.size();
  if (!head_end_) {
    head_.resize(std::max<uint64_t>(head_.size(), pos_));
    std::copy(bytes.begin(), bytes.end(), head_.begin() + static_cast<ptrdiff_t>(at));
  } else if (pos_ <= *head_end_) {
    std::copy(bytes.begin(), bytes.end(), head_.begin() + static_cast<ptrdiff_t>(at));
    head_rewritten_ = true;
    tail_.clear();
  } else if (at != end_ || at < *head_end_) {
    // Neither a rewrite inside the head nor an append at the end. The body was not kept, so the
    // change cannot be followed and Front gives none.
    unforeseen_ = true;
  } else if (head_rewritten_ && layout_ == FrontLayout::kIndexFirst) {
    tail_.insert(tail_.end(), bytes.begin(), bytes.end());
  }
  end_ = std::max(end_, pos_);
  return 0;
}

int64_t DryOutput::Seek(int64_t offset, int whence) {
  const int64_t at = NewPosition(offset, whence, pos_, end_);
  if (at >= 0) {
    pos_ = static_cast<uint64_t>(at);
  }
  return at;
}

std::optional<ContainerFront> DryOutput::Front() const {
  if (unforeseen_ || declined_ || !head_end_) {
    return std::nullopt;
  }
  ContainerFront front{layout_, head_, 0, {}, {}};
  if (layout_ == FrontLayout::kAsWritten) {
    return front;
  }
  const std::optional<uint64_t> at = MediaDataAt(head_);
  const std::optional<Box> index = BoxAt(tail_, 0, tail_.size());
  if (!at || !index || index->size != tail_.size() || !TypeIs(tail_, 4, "moov")) {
    return std::nullopt;
  }
  // The index goes in ahead of the media, so each chunk moves by the index's own length: with a
  // 1000-byte moov, a chunk at 48 is then at 1048. Table widths stay, so the length does too.
  std::optional<std::vector<uint8_t>> moved = MoveChunkOffsets(tail_, tail_.size());
  if (!moved) {
    return std::nullopt;
  }
  front.index_at = *at;
  front.index = tail_;
  front.moved_index = std::move(*moved);
  return front;
}

// Holds front by reference, so front has to outlive this object. image_ has the head's full size
// from the start, zeros until the muxer writes there.
InOrderOutput::InOrderOutput(OutputFile& file, const ContainerFront& front)
    : file_(file), front_(front), image_(front.head.size()), body_end_(front.head.size()) {}

// Maps a position as the muxer counts it, without the index in front, to one in the file. With
// index_at 40 and a 1000-byte index, 39 stays 39 and 40 becomes 1040.
uint64_t InOrderOutput::FileOffset(uint64_t logical) const {
  return front_.layout == FrontLayout::kIndexFirst && logical >= front_.index_at
             ? logical + front_.moved_index.size()
             : logical;
}

int InOrderOutput::Emit(std::span<const uint8_t> bytes) {
  file_pos_ += bytes.size();
  return file_.Put(bytes);
}

int InOrderOutput::EmitHead(uint64_t upto) {
  while (emitted_ < upto) {
    uint64_t stop = upto;
    if (front_.layout == FrontLayout::kIndexFirst) {
      // The branch below ends a turn at index_at, so the next one starts exactly here and puts the
      // index in. emitted_ then passes index_at, so it goes in once.
      if (emitted_ == front_.index_at) {
        if (const int error = Emit(front_.moved_index); error != 0) {
          return error;
        }
      } else if (emitted_ < front_.index_at) {
        stop = std::min(upto, front_.index_at);
      }
    }
    const auto from = front_.head.begin() + static_cast<ptrdiff_t>(emitted_);
    if (const int error = Emit({from, from + static_cast<ptrdiff_t>(stop - emitted_)});
        error != 0) {
      return error;
    }
    emitted_ = stop;
  }
  return 0;
}

int InOrderOutput::PutAt(uint64_t at, std::span<const uint8_t> bytes) {
  if (at != file_pos_) {
    const int64_t moved = file_.Seek(static_cast<int64_t>(at), SEEK_SET);
    if (moved < 0) {
      return static_cast<int>(moved);
    }
  }
  file_pos_ = at;
  return Emit(bytes);
}

// From here on the file is what the muxer writes, laid out as the front
// would have it; its hash is taken once it is finished.
int InOrderOutput::Mend() {
  mended_ = true;
  const uint64_t written = std::min<uint64_t>(end_, image_.size());
  const std::span<const uint8_t> head(image_.data(), written);
  // For kIndexFirst the head is put down in two pieces, leaving a gap of the moved index's size
  // that Finish fills.
  const uint64_t split = front_.layout == FrontLayout::kIndexFirst
                             ? std::min<uint64_t>(front_.index_at, written)
                             : written;
  if (const int error = PutAt(0, head.first(split)); error != 0) {
    return error;
  }
  return split < written ? PutAt(FileOffset(split), head.subspan(split)) : 0;
}

int InOrderOutput::Write(std::span<const uint8_t> bytes) {
  const uint64_t at = pos_;
  pos_ += bytes.size();
  end_ = std::max(end_, pos_);
  const uint64_t head_size = image_.size();
  const size_t in_head = at < head_size ? static_cast<size_t>(std::min(pos_, head_size) - at) : 0;
  if (in_head > 0) {
    std::copy_n(bytes.begin(), in_head, image_.begin() + static_cast<ptrdiff_t>(at));
    // Has to be noted before EmitHead moves emitted_, or a first write would look like a rewrite.
    head_rewritten_ = head_rewritten_ || at < emitted_;
    int error = 0;
    if (mended_) {
      error = Mend();
    } else if (at > emitted_) {
      error = Mend();  // a gap the front cannot fill in order
    } else {
      error = EmitHead(at + in_head);
    }
    if (error != 0) {
      return error;
    }
  }
  const std::span<const uint8_t> rest = bytes.subspan(in_head);
  const uint64_t rest_at = at + in_head;
  if (rest.empty()) {
    return 0;
  }
  if (front_.layout == FrontLayout::kIndexFirst && head_rewritten_ &&
      rest_at == body_end_ + tail_.size()) {
    // The index at the end: the front already holds it, moved.
    tail_.insert(tail_.end(), rest.begin(), rest.end());
    return 0;
  }
  // Body bytes can be appended only once the whole head is out and they follow the last body byte;
  // otherwise the file goes on by seeking.
  if (!mended_ && (emitted_ != head_size || rest_at != body_end_)) {
    if (const int error = Mend(); error != 0) {
      return error;
    }
  }
  body_end_ = std::max(body_end_, rest_at + rest.size());
  return mended_ ? PutAt(FileOffset(rest_at), rest) : Emit(rest);
}

int64_t InOrderOutput::Seek(int64_t offset, int whence) {
  const int64_t at = NewPosition(offset, whence, pos_, end_);
  if (at >= 0) {
    pos_ = static_cast<uint64_t>(at);
  }
  return at;
}

int InOrderOutput::Finish() {
  const bool index_first = front_.layout == FrontLayout::kIndexFirst;
  if (!mended_ && emitted_ == image_.size() && image_ == front_.head &&
      (!index_first || tail_ == front_.index)) {
    return 0;
  }
  if (!mended_) {
    if (const int error = Mend(); error != 0) {
      return error;
    }
  }
  if (!index_first) {
    return 0;
  }
  const std::optional<std::vector<uint8_t>> moved =
      MoveChunkOffsets(tail_, front_.moved_index.size());
  // The gap before the media data was fixed at the dry run's index size and the body lies right
  // behind it, so an index of another length cannot go there.
  if (!moved || moved->size() != front_.moved_index.size()) {
    throw std::runtime_error(file_.final_path() +
                             ": the container's index came out unlike its dry run");
  }
  return PutAt(front_.index_at, *moved);
}

}  // namespace quodex::cli::inline media
