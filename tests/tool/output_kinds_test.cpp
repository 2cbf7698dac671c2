// What an export writes, by the output's file name.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "output/output_kind.h"
#include "usage_error.h"

namespace quodex::cli {
namespace {

// The path is a plain C string, so the table can be built from literals before any test runs.
struct KindCase {
  const char* path;
  std::optional<OutputKind> kind;  // none: refused
};

class OutputKindTest : public testing::TestWithParam<KindCase> {};

// Each table row becomes a test of its own, so one wrong name does not hide the others.
TEST_P(OutputKindTest, TheExtensionPicksTheKind) {
  const KindCase& c = GetParam();
  if (c.kind) {
    EXPECT_EQ(OutputKindOf(c.path), *c.kind);
  } else {
    EXPECT_THROW(OutputKindOf(c.path), UsageError);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, OutputKindTest,
    testing::Values(
        KindCase{"drive.mkv", OutputKind::kMatroska}, KindCase{"DRIVE.MKV", OutputKind::kMatroska},
        KindCase{"out/drive.Mp4", OutputKind::kMp4}, KindCase{"drive.mov", OutputKind::kMov},
        KindCase{"drive.h264", OutputKind::kRawH264}, KindCase{"drive.264", OutputKind::kRawH264},
        KindCase{"drive.wav", OutputKind::kWav}, KindCase{"archive.tar.mkv", OutputKind::kMatroska},
        KindCase{"drive.ts", OutputKind::kMpegTs}, KindCase{"drive.mkv.json", std::nullopt},
        KindCase{"drive.avi", std::nullopt}, KindCase{"drive", std::nullopt},
        // A dotted folder is no extension; nor is a name that is all extension.
        KindCase{"v1.mkv/drive", std::nullopt}, KindCase{".mkv", std::nullopt},
        KindCase{"drive.", std::nullopt}));

// Both raw kinds are asked, but of the kinds with times only Matroska, MP4 and MOV; MPEG-TS is
// left out here.
TEST(OutputKind, OnlyRawStreamsGoWithoutTimes) {
  EXPECT_TRUE(IsRaw(OutputKind::kRawH264));
  EXPECT_TRUE(IsRaw(OutputKind::kWav));
  EXPECT_FALSE(IsRaw(OutputKind::kMatroska));
  EXPECT_FALSE(IsRaw(OutputKind::kMp4));
  EXPECT_FALSE(IsRaw(OutputKind::kMov));
  EXPECT_STREQ(MuxerName(OutputKind::kMatroska), "matroska");
  EXPECT_STREQ(MuxerName(OutputKind::kMp4), "mp4");
  EXPECT_STREQ(MuxerName(OutputKind::kMov), "mov");
}

// The channel goes before the last dot of the file name itself. In out/v1.2/drive.MP4 the folder's
// dot is passed over, and the extension keeps its case, so the new name still picks the same kind.
TEST(OutputKind, EachChannelGetsItsOwnNameBesideTheOutput) {
  EXPECT_EQ(ChannelOutputName("drive.mkv", 1), "drive-ch1.mkv");
  EXPECT_EQ(ChannelOutputName("out/v1.2/drive.MP4", 12), "out/v1.2/drive-ch12.MP4");
  EXPECT_EQ(ChannelOutputName("/tmp/archive.tar.mkv", 2), "/tmp/archive.tar-ch2.mkv");
  EXPECT_EQ(OutputKindOf(ChannelOutputName("x.wav", 3)), OutputKind::kWav);
}

// The extension is repeated after the six X's, which are the placeholder the mkstemp family fills
// in. For drive.mkv.json only the last part, .json, is repeated. Naming refuses no kind, so a name
// without an extension simply ends in the X's.
TEST(OutputKind, TheTemporaryFileIsHiddenBesideTheOutputWithItsExtension) {
  EXPECT_EQ(NameOutput("out/drive.mkv").temp, "out/.drive.mkv.quodex-XXXXXX.mkv");
  EXPECT_EQ(NameOutput("drive.mkv.json").temp, ".drive.mkv.json.quodex-XXXXXX.json");
  EXPECT_EQ(NameOutput("/a.b/track").temp, "/a.b/.track.quodex-XXXXXX");
  EXPECT_EQ(NameOutput("out/drive.mkv").path, "out/drive.mkv");
}

}  // namespace
}  // namespace quodex::cli
