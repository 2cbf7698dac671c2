// Raw outputs: the H.264 byte stream as stored, and the audio as a WAV file.
#pragma once

#include <fstream>
#include <string>

#include "output/output_file.h"
#include "store/frame_pump.h"
#include "store/library_session.h"

namespace quodex::cli {

class RawVideoWriter : public StreamWriter {
 public:
  explicit RawVideoWriter(OutputFile& file) : file_(file) {}
  void Video(uint64_t pts, std::span<const uint8_t> data, bool key) override;
  void Audio(uint64_t, std::span<const uint8_t>) override {}
  void Gps(const GpsPoint&) override {}

 private:
  OutputFile& file_;
};

class WavWriter : public StreamWriter {
 public:
  WavWriter(OutputFile& file, const WaveFormat& format);
  void Video(uint64_t, std::span<const uint8_t>, bool) override {}
  void Audio(uint64_t pts, std::span<const uint8_t> data) override;
  void Gps(const GpsPoint&) override {}
  // Writes the sizes into the header.
  void Finish() override;

 private:
  std::string Header(uint32_t data_bytes) const;
  OutputFile& file_;
  WaveFormat format_;
  uint64_t data_bytes_ = 0;
};

// Opens a new output file for writing; throws naming the file.
std::ofstream OpenOutput(const std::string& path);

}  // namespace quodex::cli
