/*
 * Checks what CRecFile does by itself, through a subclass whose overrides only return constants.
 * The getters copy the reader's stored state into structures of the caller, and the tests compare
 * those copies before and after the state is changed through SetWaveFormat or fileInfo(). Each
 * test builds its own reader, so no settings carry over.
 */
#include "reader/rec_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace quodex {
namespace {

// The smallest reader: no file behind it, but a buffer of its own so that a
// destruction through the base that skips it shows as a leak.
class TestRecFile : public CRecFile {
 public:
  int32_t Open(const char*, int32_t, int32_t, int32_t, int32_t) override { return 1; }
  int32_t Close() override { return 0; }
  int32_t SeekBegin() override { return 1; }
  // Uses neither argument, which is why the last test can pass a null pointer.
  int32_t ReadFrame(FrameInfo*, int32_t) override { return 1; }
  int32_t SeekIFrame(uint64_t, int32_t) override { return 1; }
  int32_t BackwardIFrame(int32_t, int32_t) override { return 1; }
  int32_t ForwardIFrame(int32_t, int32_t) override { return 1; }

  // Writes through the reference that fileInfo() returns, the way a subclass makes its values
  // visible to GetFileInfo.
  void FillChannel(int32_t channel) { fileInfo().channel = channel; }

 private:
  std::vector<uint8_t> frame_buffer_ = std::vector<uint8_t>(4096);
};

struct AudioFormat {
  WaveFormat format;
  int32_t block_size = 0;
  int32_t type = 0;
  int32_t param = 0;
};

AudioFormat ReadAudioFormat(const CRecFile& reader) {
  AudioFormat audio;
  // The filling exposes a field that is not written: an untouched cbSize would read 0xCDCD, not
  // the expected 0.
  std::memset(&audio.format, 0xCD, sizeof audio.format);
  EXPECT_EQ(reader.GetWaveFormat(&audio.format, &audio.block_size, &audio.type, &audio.param), 0);
  return audio;
}

TEST(RecFile, StartsWithTheDefaultAudioFormat) {
  TestRecFile reader;
  const AudioFormat audio = ReadAudioFormat(reader);
  // Tag 1 is PCM. The numbers agree with each other: 1 channel of 16 bits makes blocks of 2 bytes,
  // and 8000 of them a second make 16000 bytes.
  EXPECT_EQ(audio.format.wFormatTag, 1);
  EXPECT_EQ(audio.format.nChannels, 1);
  EXPECT_EQ(audio.format.nSamplesPerSec, 8000u);
  EXPECT_EQ(audio.format.nAvgBytesPerSec, 16000u);
  EXPECT_EQ(audio.format.nBlockAlign, 2);
  EXPECT_EQ(audio.format.wBitsPerSample, 16);
  EXPECT_EQ(audio.format.cbSize, 0);
  EXPECT_EQ(audio.block_size, 1280);
  EXPECT_EQ(audio.type, 7);
  EXPECT_EQ(audio.param, 6);
}

TEST(RecFile, FileInfoIsZeroButItsFrameRateUntilASubclassFillsIt) {
  TestRecFile reader;
  FileInfo info;
  std::memset(&info, 0xCD, sizeof info);
  EXPECT_EQ(reader.GetFileInfo(&info), 0);
  FileInfo expected;
  // Cleared with memset because memcmp also compares any padding between the fields.
  std::memset(&expected, 0, sizeof expected);
  expected.frameRate = 25;
  EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);

  reader.FillChannel(3);
  EXPECT_EQ(reader.GetFileInfo(&info), 0);
  EXPECT_EQ(info.channel, 3);
  EXPECT_EQ(info.frameRate, 25);
}

template <typename Block>
bool AllZero(const Block& block) {
  for (const uint8_t byte : block.bytes) {
    if (byte != 0) {
      return false;
    }
  }
  return true;
}

TEST(RecFile, AbsentTerminalInfoAndIoNamesAreCopiedAsZerosWithResult1) {
  TestRecFile reader;
  TerminalInfo terminal;
  IoNames names;
  std::memset(&terminal, 0xCD, sizeof terminal);
  std::memset(&names, 0xCD, sizeof names);
  // Result 1 does not mean the output is left alone: the 0xCD filling has to be gone afterwards.
  EXPECT_EQ(reader.GetTerminalInfo(&terminal), 1);
  EXPECT_EQ(reader.GetIOName(&names), 1);
  EXPECT_TRUE(AllZero(terminal));
  EXPECT_TRUE(AllZero(names));
}

TEST(RecFile, SetWaveFormatChangesOnlyWhatItIsGiven) {
  // Block align is channels times bits / 8 in whole numbers: 2 * 16 / 8 = 4, while 1 * 4 / 8 gives
  // 0. In the fourth row 65537 keeps 1 and 65552 keeps 16 in 16 bits. The block size is 8192 for
  // type 4 and 1280 for the other types listed.
  const struct {
    int32_t type, channels, rate, bits;
    uint16_t channels_out, bits_out, block_align;
    int32_t block_size;
  } cases[] = {
      {4, 2, 16000, 16, 2, 16, 4, 8192},
      {7, 2, 16000, 16, 2, 16, 4, 1280},
      {3, 1, 11025, 8, 1, 8, 1, 1280},
      {4, 65537, 8000, 65552, 1, 16, 2, 8192},  // channels and bits kept in 16 bits
      {0, 1, 8000, 4, 1, 4, 0, 1280},
  };
  for (const auto& c : cases) {
    TestRecFile reader;
    reader.SetWaveFormat(c.type, c.channels, c.rate, c.bits);
    const AudioFormat audio = ReadAudioFormat(reader);
    EXPECT_EQ(audio.format.nChannels, c.channels_out);
    EXPECT_EQ(audio.format.wBitsPerSample, c.bits_out);
    EXPECT_EQ(audio.format.nBlockAlign, c.block_align);
    EXPECT_EQ(audio.format.nSamplesPerSec, static_cast<uint32_t>(c.rate));
    EXPECT_EQ(audio.type, c.type);
    EXPECT_EQ(audio.block_size, c.block_size);
    EXPECT_EQ(audio.format.wFormatTag, 1);
    EXPECT_EQ(audio.format.cbSize, 0);
    // Keeps its default in every row. It is not worked out anew from the rate, which in the first
    // row would give 16000 * 4 = 64000.
    EXPECT_EQ(audio.format.nAvgBytesPerSec, 16000u);
    EXPECT_EQ(audio.param, 6);
  }
}

TEST(RecFile, IsDestroyedThroughTheBase) {
  // Held by a base pointer, so reset() reaches the subclass's members only if the base destructor
  // is virtual.
  std::unique_ptr<CRecFile> reader = std::make_unique<TestRecFile>();
  EXPECT_EQ(reader->ReadFrame(nullptr, 0), 1);
  reader.reset();  // a leak of the subclass's buffer would fail the sanitizer build
}

}  // namespace
}  // namespace quodex
