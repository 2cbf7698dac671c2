/*
 * Keeps the descriptors a host can ask a reader for and copies them out on request. A new reader
 * starts with 16-bit mono PCM at 8000 Hz, audio type 7 and the default frame rate. SetWaveFormat
 * later replaces part of the audio description, and the getters hand out whatever is current at
 * the time of the call.
 */
#include "reader/rec_file.h"

#include "core/result_codes.h"

namespace quodex {

namespace {

constexpr uint16_t kPcmFormatTag = 1;
constexpr uint16_t kDefaultChannels = 1;
constexpr uint32_t kDefaultSamplesPerSecond = 8000;
constexpr uint16_t kDefaultBitsPerSample = 16;
// Bytes for one sample across the channels: 1 * 16 / 8 = 2.
constexpr uint16_t kDefaultBlockAlign = kDefaultChannels * kDefaultBitsPerSample / 8;

constexpr int32_t kDefaultAudioType = 7;
constexpr int32_t kDefaultAudioParam = 6;
// Audio type 4 comes in larger blocks than every other type.
constexpr int32_t kLargeBlockAudioType = 4;
constexpr int32_t kLargeAudioBlockSize = 8192;
constexpr int32_t kAudioBlockSize = 1280;

constexpr int32_t AudioBlockSizeFor(int32_t audio_type) {
  return audio_type == kLargeBlockAudioType ? kLargeAudioBlockSize : kAudioBlockSize;
}

WaveFormat DefaultWaveFormat() {
  WaveFormat format{};
  format.wFormatTag = kPcmFormatTag;
  format.nChannels = kDefaultChannels;
  format.nSamplesPerSec = kDefaultSamplesPerSecond;
  // 8000 samples of 2 bytes each make 16000 bytes per second.
  format.nAvgBytesPerSec = kDefaultSamplesPerSecond * kDefaultBlockAlign;
  format.nBlockAlign = kDefaultBlockAlign;
  format.wBitsPerSample = kDefaultBitsPerSample;
  format.cbSize = 0;
  return format;
}

// Everything but the frame rate starts at zero; derived readers can change the record through
// fileInfo().
FileInfo InitialFileInfo() {
  FileInfo info{};
  info.frameRate = kDefaultFrameRate;
  return info;
}

}  // namespace

CRecFile::CRecFile()
    : waveFormat_(DefaultWaveFormat()),
      audioBlockSize_(AudioBlockSizeFor(kDefaultAudioType)),
      audioType_(kDefaultAudioType),
      audioParam_(kDefaultAudioParam),
      fileInfo_(InitialFileInfo()) {}

CRecFile::~CRecFile() = default;

// The format tag, cbSize, audioParam and the byte rate keep their values.
void CRecFile::SetWaveFormat(int32_t audio_type, int32_t channels, int32_t samples_per_second,
                             int32_t bits_per_sample) {
  waveFormat_.nSamplesPerSec = static_cast<uint32_t>(samples_per_second);
  waveFormat_.nChannels = static_cast<uint16_t>(channels);
  waveFormat_.wBitsPerSample = static_cast<uint16_t>(bits_per_sample);
  audioType_ = audio_type;
  audioBlockSize_ = AudioBlockSizeFor(audio_type);
  // Must follow the assignments above, as it reads the stored 16-bit values: 2 channels of 16 bits
  // give 4. The unsigned operand keeps the product of two large 16-bit values from overflowing
  // int.
  waveFormat_.nBlockAlign =
      static_cast<uint16_t>(unsigned{waveFormat_.nChannels} * waveFormat_.wBitsPerSample / 8);
}

// Writes through all four pointers unconditionally, so none of them may be null.
int32_t CRecFile::GetWaveFormat(WaveFormat* format, int32_t* audio_block_size, int32_t* audio_type,
                                int32_t* audio_param) const {
  *format = waveFormat_;
  *audio_block_size = audioBlockSize_;
  *audio_type = audioType_;
  *audio_param = audioParam_;
  return kSuccess;
}

int32_t CRecFile::GetFileInfo(FileInfo* info) const {
  *info = fileInfo_;
  return kSuccess;
}

int32_t CRecFile::GetTerminalInfo(TerminalInfo* info) const {
  *info = terminalInfo_;
  // The flag alone decides the result: while it is 0, the host gets kFailure along with the copied
  // block.
  return terminalInfoPresent_ != 0 ? kSuccess : kFailure;
}

int32_t CRecFile::GetIOName(IoNames* names) const {
  *names = ioNames_;
  return ioNamesPresent_ != 0 ? kSuccess : kFailure;
}

}  // namespace quodex
