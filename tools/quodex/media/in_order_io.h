// A container written, and so hashed, strictly in order. Matroska completes
// its head at the end and MP4 puts its index last: a dry run of the same
// muxer on the same frames, its body discarded, learns those final bytes,
// and the real run writes them where the muxer first puts its placeholders.
// What the muxer later writes over them is only checked. Should the real run
// differ from the dry one, the file is mended in place and its hash is then
// taken from the finished file, as for any file written out of order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "output/output_file.h"

namespace quodex::cli::inline media {

// Where the muxer's bytes go, at the positions it seeks to.
class MuxerOutput {
 public:
  virtual ~MuxerOutput() = default;
  // -errno of a failed write, or 0.
  virtual int Write(std::span<const uint8_t> bytes) = 0;
  // whence as lseek's; the new position, or -errno.
  virtual int64_t Seek(int64_t offset, int whence) = 0;
  virtual int64_t Size() const = 0;
};

enum class FrontLayout {
  kAsWritten,  // Matroska: the head completed in place
  kIndexFirst  // MP4, MOV: the index written last is moved before the media data
};

// What a dry run learnt of the file.
struct ContainerFront {
  FrontLayout layout = FrontLayout::kAsWritten;
  std::vector<uint8_t> head;  // the final bytes of what the header wrote
  // kIndexFirst: where the index goes in the head (before the media data's
  // box), the index as the muxer writes it at the end, and as it is put
  // there, its chunk offsets moved by its size.
  uint64_t index_at = 0;
  std::vector<uint8_t> index;
  std::vector<uint8_t> moved_index;
};

// The dry run's output: keeps the head and what follows its last rewrite,
// discards the body.
class DryOutput : public MuxerOutput {
 public:
  // lay_out: whether a muxer may lay the file out from the sizes alone,
  // without being given the packets.
  explicit DryOutput(FrontLayout layout, bool lay_out = true)
      : layout_(layout), lay_out_(lay_out) {}
  int Write(std::span<const uint8_t> bytes) override;
  int64_t Seek(int64_t offset, int whence) override;
  int64_t Size() const override { return static_cast<int64_t>(end_); }
  // The header is written: what is there so far is the head.
  void HeadWritten() { head_end_ = end_; }
  // The head as it stands, for a last touch after the trailer.
  std::vector<uint8_t>& head() { return head_; }
  bool MayLayOut() const { return lay_out_; }
  // The file's size as laid out from the sizes.
  void LaidOut(uint64_t end) { end_ = end; }
  // The layout could not follow the packets: a dry run through the muxer
  // is wanted.
  void Decline() { declined_ = true; }
  bool declined() const { return declined_; }
  // The front the real run can use, none when the muxer wrote where this
  // cannot foresee.
  std::optional<ContainerFront> Front() const;

 private:
  FrontLayout layout_;
  bool lay_out_;
  bool declined_ = false;
  std::vector<uint8_t> head_;
  std::optional<uint64_t> head_end_;
  bool head_rewritten_ = false;
  std::vector<uint8_t> tail_;  // appended since the head was last rewritten
  uint64_t pos_ = 0;
  uint64_t end_ = 0;
  bool unforeseen_ = false;
};

// The real run's output into file: the front's bytes in place of the
// muxer's first ones, the body appended, rewrites checked.
class InOrderOutput : public MuxerOutput {
 public:
  InOrderOutput(OutputFile& file, const ContainerFront& front);
  int Write(std::span<const uint8_t> bytes) override;
  int64_t Seek(int64_t offset, int whence) override;
  int64_t Size() const override { return static_cast<int64_t>(end_); }
  // The head as the muxer left it, for the same last touch as the dry run's.
  std::vector<uint8_t>& head() { return image_; }
  // After the trailer: checks the file against what the muxer wrote, and
  // mends it where they differ. -errno of a failed write, or 0; throws when
  // the index came out of another size, which no mending can place.
  int Finish();
  // Whether the file was written in order, its hash taken on the way.
  bool in_order() const { return !mended_; }

 private:
  int Emit(std::span<const uint8_t> bytes);
  int EmitHead(uint64_t upto);
  int PutAt(uint64_t at, std::span<const uint8_t> bytes);
  uint64_t FileOffset(uint64_t logical) const;
  int Mend();

  OutputFile& file_;
  const ContainerFront& front_;
  std::vector<uint8_t> image_;  // the muxer's own head
  uint64_t emitted_ = 0;        // of the head, in order
  bool head_rewritten_ = false;
  std::vector<uint8_t> tail_;  // kIndexFirst: the index, held back
  uint64_t body_end_ = 0;      // where the body's next bytes go
  uint64_t pos_ = 0;
  uint64_t end_ = 0;
  uint64_t file_pos_ = 0;
  bool mended_ = false;
};

// MP4's index with each chunk offset moved by shift; none where an offset
// no longer fits its 32-bit table, or the index cannot be read.
std::optional<std::vector<uint8_t>> MoveChunkOffsets(std::span<const uint8_t> moov, uint64_t shift);

}  // namespace quodex::cli::inline media
