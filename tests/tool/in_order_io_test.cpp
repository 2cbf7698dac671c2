// A container written in order from a dry run's front: crafted write
// sequences as Matroska's and MP4's muxers make them, the real run's file
// and its hash checked against the bytes it must hold, and the mending when
// the real run strays from the dry one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "media/in_order_io.h"
#include "output/output_file.h"
#include "output/output_kind.h"
#include "output/sha256.h"

namespace quodex::cli {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& text) {
  return {text.begin(), text.end()};
}

Bytes Big32(uint64_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const Bytes& part : parts) {
    joined.insert(joined.end(), part.begin(), part.end());
  }
  return joined;
}

Bytes Box(const std::string& type, const Bytes& payload) {
  return Join({Big32(payload.size() + 8), Text(type), payload});
}

// One call of the muxer on its output.
struct Seek {
  int64_t offset;
  int whence;
};
struct HeadDone {};
using Step = std::variant<Bytes, Seek, HeadDone>;

void Play(const std::vector<Step>& steps, MuxerOutput& output) {
  for (const Step& step : steps) {
    if (const auto* bytes = std::get_if<Bytes>(&step)) {
      ASSERT_EQ(output.Write(*bytes), 0);
    } else if (const auto* seek = std::get_if<Seek>(&step)) {
      ASSERT_GE(output.Seek(seek->offset, seek->whence), 0);
    } else if (auto* dry = dynamic_cast<DryOutput*>(&output)) {
      dry->HeadWritten();
    }
  }
}

std::optional<ContainerFront> DryFront(const std::vector<Step>& steps, FrontLayout layout) {
  DryOutput dry(layout);
  Play(steps, dry);
  return dry.Front();
}

std::string HexOf(const Bytes& bytes) {
  Sha256 hash;
  hash.Add(bytes);
  return hash.Hex();
}

// The real run into a file: what it holds, its recorded hash, and whether
// it was written in order.
struct Written {
  Bytes bytes;
  std::string sha256;
  bool in_order = false;
};

class InOrderTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quodex-in-order-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Written Real(const std::vector<Step>& steps, const ContainerFront& front) {
    OutputFile file(NameOutput((dir_ / "out.bin").string()), false);
    InOrderOutput output(file, front);
    Play(steps, output);
    EXPECT_EQ(output.Finish(), 0);
    Written written;
    written.in_order = output.in_order();
    written.sha256 = file.Finish(ProgressMode::kNone).sha256;
    std::ifstream in(file.temp_path(), std::ios::binary);
    written.bytes.assign(std::istreambuf_iterator<char>(in), {});
    return written;
  }

  std::filesystem::path dir_;
};

// Matroska: a head with placeholders, the clusters, the index at the end,
// and the head completed last.
const Bytes kHeadFirst = Text("EBML-SEGMENT-..-INFO-......-TAGS");
const Bytes kBody = Text("cluster 1: frames; cluster 2: frames; ");
const Bytes kCues = Text("cues");

std::vector<Step> MatroskaSteps(const Bytes& size, const Bytes& duration) {
  return {kHeadFirst, HeadDone{},       kBody, kCues, Seek{13, SEEK_SET}, size, Seek{21, SEEK_SET},
          duration,   Seek{0, SEEK_END}};
}

Bytes MatroskaFile(const Bytes& size, const Bytes& duration) {
  Bytes head = kHeadFirst;
  std::copy(size.begin(), size.end(), head.begin() + 13);
  std::copy(duration.begin(), duration.end(), head.begin() + 21);
  return Join({head, kBody, kCues});
}

TEST_F(InOrderTest, MatroskaHeadWrittenFinalFirst) {
  const std::vector<Step> steps = MatroskaSteps(Text("42"), Text("000340"));
  const std::optional<ContainerFront> front = DryFront(steps, FrontLayout::kAsWritten);
  ASSERT_TRUE(front);
  const Written written = Real(steps, *front);
  const Bytes expected = MatroskaFile(Text("42"), Text("000340"));
  EXPECT_TRUE(written.in_order);
  EXPECT_EQ(written.bytes, expected);
  EXPECT_EQ(written.sha256, HexOf(expected));
}

// The real run strays from the dry one: the file is mended to what the
// muxer wrote, and its hash is still the file's.
TEST_F(InOrderTest, MatroskaStrayingRunMended) {
  const std::optional<ContainerFront> front =
      DryFront(MatroskaSteps(Text("42"), Text("000340")), FrontLayout::kAsWritten);
  ASSERT_TRUE(front);
  const struct {
    const char* what;
    std::vector<Step> steps;
    Bytes expected;
  } cases[] = {
      {"another rewrite", MatroskaSteps(Text("43"), Text("000340")),
       MatroskaFile(Text("43"), Text("000340"))},
      {"a cluster written over",
       [] {
         std::vector<Step> steps = MatroskaSteps(Text("42"), Text("000340"));
         steps.insert(steps.begin() + 4, {Seek{40, SEEK_SET}, Text("CL"), Seek{0, SEEK_END}});
         return steps;
       }(),
       [] {
         Bytes file = MatroskaFile(Text("42"), Text("000340"));
         file[40] = 'C';
         file[41] = 'L';
         return file;
       }()},
      {"a shorter head", {Text("EBML"), kBody}, Join({Text("EBML"), kBody})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Written written = Real(c.steps, *front);
    EXPECT_FALSE(written.in_order);
    EXPECT_EQ(written.bytes, c.expected);
    EXPECT_EQ(written.sha256, HexOf(c.expected));
  }
}

TEST_F(InOrderTest, DryRunThatCannotForeseeGivesNoFront) {
  std::vector<Step> rewrites_body = MatroskaSteps(Text("42"), Text("000340"));
  rewrites_body.insert(rewrites_body.begin() + 3, {Seek{-4, SEEK_CUR}, Text("XX")});
  EXPECT_FALSE(DryFront(rewrites_body, FrontLayout::kAsWritten));
  EXPECT_FALSE(DryFront({kHeadFirst, kBody}, FrontLayout::kAsWritten)) << "no header marked";
}

// MP4 as written without faststart: ftyp, a free placeholder, mdat with its
// size filled in at the end, then the index.
const Bytes kFtyp = Box("ftyp", Text(std::string("isom\0\0\2\0", 8)));
const Bytes kFree = Box("free", {});
const Bytes kMedia = Text("chunk one......chunk two......");
constexpr uint64_t kMediaAt = 16 + 8 + 8;  // ftyp, free, the mdat header

Bytes Moov(uint64_t first, uint64_t second) {
  const Bytes stco = Box("stco", Join({Big32(0), Big32(2), Big32(first), Big32(second)}));
  return Box("moov", Join({Box("mvhd", Bytes(8, 0)),
                           Box("trak", Box("mdia", Box("minf", Box("stbl", stco))))}));
}

std::vector<Step> Mp4Steps(const Bytes& moov) {
  return {kFtyp,
          kFree,
          Join({Big32(0), Text("mdat")}),
          HeadDone{},
          kMedia,
          Seek{24, SEEK_SET},
          Big32(8 + kMedia.size()),
          Seek{0, SEEK_END},
          moov};
}

// What faststart gives: the index after ftyp, its offsets moved by its size.
Bytes IndexFirst(uint64_t first, uint64_t second) {
  const uint64_t shift = Moov(0, 0).size();
  return Join({kFtyp, Moov(first + shift, second + shift), kFree,
               Join({Big32(8 + kMedia.size()), Text("mdat")}), kMedia});
}

TEST_F(InOrderTest, Mp4IndexWrittenFirst) {
  const std::vector<Step> steps = Mp4Steps(Moov(kMediaAt, kMediaAt + 15));
  const std::optional<ContainerFront> front = DryFront(steps, FrontLayout::kIndexFirst);
  ASSERT_TRUE(front);
  EXPECT_EQ(front->index_at, 16u);
  const Written written = Real(steps, *front);
  const Bytes expected = IndexFirst(kMediaAt, kMediaAt + 15);
  EXPECT_TRUE(written.in_order);
  EXPECT_EQ(written.bytes, expected);
  EXPECT_EQ(written.sha256, HexOf(expected));
}

TEST_F(InOrderTest, Mp4IndexThatDiffersMendedOrRefused) {
  const std::optional<ContainerFront> front =
      DryFront(Mp4Steps(Moov(kMediaAt, kMediaAt + 15)), FrontLayout::kIndexFirst);
  ASSERT_TRUE(front);
  const Written written = Real(Mp4Steps(Moov(kMediaAt, kMediaAt + 16)), *front);
  const Bytes expected = IndexFirst(kMediaAt, kMediaAt + 16);
  EXPECT_FALSE(written.in_order);
  EXPECT_EQ(written.bytes, expected);
  EXPECT_EQ(written.sha256, HexOf(expected));
  // An index of another size cannot take the place the front kept for it.
  std::vector<Step> longer = Mp4Steps(Moov(kMediaAt, kMediaAt + 15));
  std::get<Bytes>(longer.back()) = Box("moov", Bytes(100, 0));
  EXPECT_THROW(Real(longer, *front), std::runtime_error);
}

TEST(ChunkOffsets, MovedOrRefusedWhereTheyNoLongerFit) {
  const std::optional<Bytes> moved = MoveChunkOffsets(Moov(10, 20), 100);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, Moov(110, 120));
  EXPECT_FALSE(MoveChunkOffsets(Moov(10, UINT32_MAX - 50), 100));
  EXPECT_FALSE(MoveChunkOffsets(Box("moov", Join({Big32(100), Text("trak")})), 1)) << "cut short";
  const Bytes co64 =
      Box("moov",
          Box("trak",
              Box("mdia", Box("minf", Box("stbl", Box("co64", Join({Big32(0), Big32(1), Big32(1),
                                                                    Big32(UINT32_MAX - 50)})))))));
  const std::optional<Bytes> wide = MoveChunkOffsets(co64, 100);
  ASSERT_TRUE(wide);
  EXPECT_EQ(Bytes(wide->end() - 8, wide->end()), Join({Big32(2), Big32(49)}));
  // The dry run then leaves the file to be written the usual way.
  EXPECT_FALSE(DryFront(Mp4Steps(Moov(kMediaAt, UINT32_MAX - 50)), FrontLayout::kIndexFirst));
}

}  // namespace
}  // namespace quodex::cli
