// The recording reader behind every handle that QUODEX_FEOpenFile returns:
// finds a virtual fragment file in the catalogue, opens its data file and
// delivers the fragment's frames one by one, in file order.
#pragma once

#include <cstdint>
#include <memory>

#include "format/frame_stream.h"
#include "platform/file.h"
#include "reader/rec_file.h"

namespace quodex {

struct Fragment;

class CQMRecFile : public CRecFile {
 public:
  CQMRecFile();
  ~CQMRecFile() override;

  int32_t Open(const char* name, int32_t channel, int32_t host_value1, int32_t host_value2,
               int32_t host_value3) override;
  int32_t Close() override;
  int32_t SeekBegin() override;
  int32_t ReadFrame(FrameInfo* info, int32_t host_value) override;
  int32_t SeekIFrame(uint64_t time, int32_t host_value) override;
  int32_t BackwardIFrame(int32_t host_value1, int32_t host_value2) override;
  int32_t ForwardIFrame(int32_t host_value1, int32_t host_value2) override;
  // This reader always reports the default audio format.
  void SetWaveFormat(int32_t audio_type, int32_t channels, int32_t samples_per_second,
                     int32_t bits_per_sample) override;

 private:
  bool OpenDataFile(const char* root_folder);
  // A failed seek leaves the stream's position unknown: nothing is read
  // until a later seek succeeds, rather than frames from elsewhere.
  bool SeekDataFile(uint64_t offset);
  void FillFileInfo(uint64_t start_pts);
  // Reads one header and its payload; false where the fragment ends for
  // this call (deliveredSize is then 0).
  bool ReadOneFrame(FrameInfo* info, FrameHeader* header);
  bool EnsureBufferCapacity(int32_t payload_size);
  void TraceDelivered(const FrameHeader& header, const FrameInfo& info, const GpsRecord& gps);
  void TraceVideoPace(const FrameHeader& header, uint64_t pts);
  void TracePosition(const GpsRecord& gps, const FrameInfo& info);

  std::unique_ptr<platform::File> data_file_;
  const Fragment* fragment_ = nullptr;
  int64_t fragment_length_ = 0;
  int64_t consumed_ = 0;
  bool position_known_ = false;
  std::unique_ptr<uint8_t[]> frame_storage_;
  uint8_t* frame_buffer_ = nullptr;  // aligned within frame_storage_
  // The last payload: at most kCopyAlignment - 1 bytes into the frame buffer,
  // or lent by the data file until its next read.
  uint8_t* payload_ = nullptr;
  size_t payload_capacity_ = 0;  // bytes from payload_ that may be converted in place
  int32_t buffer_capacity_ = 0;
  int64_t last_video_pts_ = -1;
  int64_t next_read_time_ = -1;
};

}  // namespace quodex
