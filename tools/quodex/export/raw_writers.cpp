#include "export/raw_writers.h"

#include <stdexcept>

namespace quodex::cli {

namespace {

void PutLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>(value >> (8 * i));
  }
}

void Flush(std::ofstream& out, const std::string& path) {
  out.flush();
  if (!out) {
    throw std::runtime_error(path + ": write failed");
  }
}

}  // namespace

std::ofstream OpenOutput(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw std::runtime_error(path + ": cannot be written");
  }
  return out;
}

RawVideoWriter::RawVideoWriter(const std::string& path) : path_(path), out_(OpenOutput(path)) {}

void RawVideoWriter::Video(uint64_t, std::span<const uint8_t> data, bool) {
  out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void RawVideoWriter::Finish() {
  Flush(out_, path_);
}

WavWriter::WavWriter(const std::string& path, const WaveFormat& format)
    : path_(path), format_(format), out_(OpenOutput(path)) {
  WriteHeader(0);
}

void WavWriter::WriteHeader(uint32_t data_bytes) {
  std::string header = "RIFF";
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
  out_.seekp(0);
  out_.write(header.data(), static_cast<std::streamsize>(header.size()));
}

void WavWriter::Audio(uint64_t, std::span<const uint8_t> data) {
  out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  data_bytes_ += data.size();
}

void WavWriter::Finish() {
  if (data_bytes_ > UINT32_MAX - 36) {
    throw std::runtime_error(path_ + ": more audio than a WAV file holds");
  }
  WriteHeader(static_cast<uint32_t>(data_bytes_));
  Flush(out_, path_);
}

}  // namespace quodex::cli
