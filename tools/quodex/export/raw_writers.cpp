/*
 * Writes streams without a container library: video bytes pass unchanged, audio follows a 44-byte
 * WAV header. That header first goes out with a data size of 0, and Finish, called after the last
 * Audio, overwrites it with the counted size.
 */
#include "export/raw_writers.h"

#include <stdexcept>

namespace quodex::cli {

namespace {

// Lowest byte first on any machine: 36 in four bytes becomes 36, 0, 0, 0.
void PutLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>(value >> (8 * i));
  }
}

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::ofstream OpenOutput(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw std::runtime_error(path + ": cannot be written");
  }
  return out;
}

void RawVideoWriter::Video(uint64_t, std::span<const uint8_t> data, bool) {
  file_.Write(data);
}

WavWriter::WavWriter(OutputFile& file, const WaveFormat& format) : file_(file), format_(format) {
  file_.Write(Bytes(Header(0)));
}

std::string WavWriter::Header(uint32_t data_bytes) const {
  std::string header = "RIFF";
  // The RIFF size leaves out the first 8 bytes: 44 - 8 = 36, plus the data.
  PutLe(header, 36 + data_bytes, 4);
  header += "WAVEfmt ";
  PutLe(header, 16, 4);
  PutLe(header, format_.wFormatTag, 2);
  PutLe(header, format_.nChannels, 2);
  PutLe(header, format_.nSamplesPerSec, 4);
  PutLe(header, format_.nAvgBytesPerSec, 4);
  PutLe(header, format_.nBlockAlign, 2);
  PutLe(header, format_.wBitsPerSample, 2);
  header += "data";
  PutLe(header, data_bytes, 4);
  return header;
}

void WavWriter::Audio(uint64_t, std::span<const uint8_t> data) {
  file_.Write(data);
  data_bytes_ += data.size();
}

void WavWriter::Finish() {
  // Both sizes are 32-bit fields; beyond this limit 36 + data_bytes would wrap.
  if (data_bytes_ > UINT32_MAX - 36) {
    throw std::runtime_error(file_.final_path() + ": more audio than a WAV file holds");
  }
  file_.WriteAt(0, Bytes(Header(static_cast<uint32_t>(data_bytes_))));
}

}  // namespace quodex::cli
