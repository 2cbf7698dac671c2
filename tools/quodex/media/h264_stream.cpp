/*
 * Splits Annex B data with h264::NalUnits and puts it together again behind 4-byte lengths, and
 * makes the stream description that goes with it. AddH264Stream settles the form: with an avcC
 * record as extradata the packets have to be length-prefixed, with plain parameter sets they keep
 * their start codes. AvcConfiguration builds that record, using BitReader for the few SPS fields
 * it repeats. kLengthBytes ties the record, the written lengths and the size sums together.
 * Nothing is kept between calls.
 */
#include "media/h264_stream.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "h264.h"
#include "media/av_library.h"

namespace quodex::cli::inline media {

PictureSize ReadPictureSize(std::span<const uint8_t> key_frame) {
  // libavcodec's readers may look past the end by up to the padding.
  std::vector<uint8_t> padded(key_frame.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::copy(key_frame.begin(), key_frame.end(), padded.begin());
  AVCodecParserContext* parser = AvCodec().av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext* codec = AvCodec().avcodec_alloc_context3(nullptr);
  uint8_t* unit = nullptr;
  int unit_size = 0;
  // The frame, then an empty call that makes the parser finish it.
  AvCodec().av_parser_parse2(parser, codec, &unit, &unit_size, padded.data(),
                             static_cast<int>(key_frame.size()), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  AvCodec().av_parser_parse2(parser, codec, &unit, &unit_size, nullptr, 0, AV_NOPTS_VALUE,
                             AV_NOPTS_VALUE, 0);
  // Copied out before the parser is closed, which frees it.
  const PictureSize picture{parser->width, parser->height};
  AvCodec().av_parser_close(parser);
  AvCodec().avcodec_free_context(&codec);
  return picture;
}

namespace {

// As long as a four-byte start code, which is what lets ToLengthPrefixed overwrite one with the
// other.
constexpr size_t kLengthBytes = 4;

// Reads the exp-Golomb and plain fields of an SPS's RBSP.
class BitReader {
 public:
  explicit BitReader(std::vector<uint8_t> rbsp) : bytes_(std::move(rbsp)) {}
  // Takes the highest bit of a byte first. Past the end it reads zeros and still advances, so a
  // cut-off SPS never reads outside the vector.
  uint32_t Bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      const size_t byte = at_ / 8;
      const uint32_t bit = byte < bytes_.size() ? (bytes_[byte] >> (7 - at_ % 8)) & 1 : 0;
      value = value << 1 | bit;
      ++at_;
    }
    return value;
  }
  // Counts the zeros before the first 1, then reads as many bits again: 00101 has two zeros, then
  // 01, and gives 4 - 1 + 1 = 4.
  uint32_t Golomb() {
    int zeros = 0;
    // The limit of 31 keeps the shift below the width of uint32_t, and the position check ends the
    // loop when the data has run out.
    while (Bits(1) == 0 && zeros < 31 && at_ < bytes_.size() * 8) {
      ++zeros;
    }
    return (uint32_t{1} << zeros) - 1 + Bits(zeros);
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

// A NAL unit's payload without its emulation prevention bytes (00 00 03).
std::vector<uint8_t> Rbsp(std::span<const uint8_t> unit) {
  std::vector<uint8_t> rbsp;
  rbsp.reserve(unit.size());
  int zeros = 0;
  for (const uint8_t byte : unit) {
    // 00 00 03 01 becomes 00 00 01. The count starts anew after a dropped byte, so in 00 00 03 00
    // 03 the second 03 stays.
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    rbsp.push_back(byte);
  }
  return rbsp;
}

// The profiles whose SPS says its chroma format and bit depths, and whose
// avcC record repeats them after the PPS.
bool HighProfile(uint8_t profile) {
  // Baseline, Main and Extended; their SPS does not carry these fields.
  return profile != 66 && profile != 77 && profile != 88;
}

// Big-endian: a length of 0x1234 is written as 00 00 12 34.
void PutLength(uint8_t* at, size_t length) {
  for (size_t i = 0; i < kLengthBytes; ++i) {
    at[i] = static_cast<uint8_t>(length >> (8 * (kLengthBytes - 1 - i)));
  }
}

}  // namespace

std::vector<uint8_t> AvcConfiguration(std::span<const uint8_t> key_frame) {
  std::vector<std::span<const uint8_t>> sps;
  std::vector<std::span<const uint8_t>> pps;
  for (const h264::NalUnit& unit : h264::NalUnits(key_frame)) {
    const std::span<const uint8_t> payload =
        key_frame.subspan(unit.payload, unit.end - unit.payload);
    // Four bytes are the NAL header, profile, compatibility flags and level, which are read below
    // without a further check. The upper limit is what the 16-bit length in the record can hold.
    if (unit.type == h264::kSps && payload.size() >= 4 && payload.size() <= 0xffff) {
      sps.push_back(payload);
    } else if (unit.type == h264::kPps && !payload.empty() && payload.size() <= 0xffff) {
      pps.push_back(payload);
    }
  }
  // The record counts SPS in five bits and PPS in one byte.
  if (sps.empty() || pps.empty() || sps.size() > 31 || pps.size() > 255) {
    return {};
  }
  const std::span<const uint8_t> first = sps.front();
  // Version 1, then the first SPS's profile, compatibility and level. The last two bytes have
  // their reserved bits set: 0xfc | 3 is 0xff for 4-byte lengths, and 0xe0 | 1 is 0xe1 for one
  // SPS.
  std::vector<uint8_t> record = {1,
                                 first[1],
                                 first[2],
                                 first[3],
                                 0xfc | (kLengthBytes - 1),
                                 static_cast<uint8_t>(0xe0 | sps.size())};
  const auto put_sets = [&record](const std::vector<std::span<const uint8_t>>& sets) {
    for (const std::span<const uint8_t> set : sets) {
      record.push_back(static_cast<uint8_t>(set.size() >> 8));
      record.push_back(static_cast<uint8_t>(set.size() & 0xff));
      record.insert(record.end(), set.begin(), set.end());
    }
  };
  put_sets(sps);
  record.push_back(static_cast<uint8_t>(pps.size()));
  put_sets(pps);
  if (HighProfile(first[1])) {
    BitReader sps_bits(Rbsp(first.subspan(4)));
    sps_bits.Golomb();  // seq_parameter_set_id
    const uint32_t chroma = sps_bits.Golomb();
    // The flag is present for this format alone; left unread, it would shift both depths by a bit.
    if (chroma == 3) {
      sps_bits.Bits(1);  // separate_colour_plane_flag
    }
    const uint32_t luma_depth = sps_bits.Golomb();
    const uint32_t chroma_depth = sps_bits.Golomb();
    // Depths are stored less 8, so 6 means 14 bits. Values out of range give no record, and
    // AddH264Stream then falls back to start codes.
    if (chroma > 3 || luma_depth > 6 || chroma_depth > 6) {
      return {};
    }
    // For 8-bit 4:2:0 these are fd, f8 and f8.
    record.push_back(static_cast<uint8_t>(0xfc | chroma));
    record.push_back(static_cast<uint8_t>(0xf8 | luma_depth));
    record.push_back(static_cast<uint8_t>(0xf8 | chroma_depth));
    record.push_back(0);  // no SPS extensions
  }
  return record;
}

// Two NAL units of 10 and 20 bytes give 14 + 24 = 38. The sum must stay the same as the one in
// Rewritten.
uint64_t LengthPrefixedSize(std::span<const uint8_t> access_unit) {
  uint64_t size = 0;
  for (const h264::NalUnit& unit : h264::NalUnits(access_unit)) {
    size += kLengthBytes + (unit.end - unit.payload);
  }
  return size;
}

namespace {

std::vector<uint8_t> Rewritten(std::span<const uint8_t> access_unit,
                               const std::vector<h264::NalUnit>& units) {
  std::vector<uint8_t> rewritten;
  size_t size = 0;
  for (const h264::NalUnit& unit : units) {
    size += kLengthBytes + (unit.end - unit.payload);
  }
  // The padding is reserved as capacity and is not part of the vector's size.
  rewritten.reserve(size + AV_INPUT_BUFFER_PADDING_SIZE);
  for (const h264::NalUnit& unit : units) {
    rewritten.resize(rewritten.size() + kLengthBytes);
    PutLength(rewritten.data() + rewritten.size() - kLengthBytes, unit.end - unit.payload);
    rewritten.insert(rewritten.end(),
                     access_unit.begin() + static_cast<std::ptrdiff_t>(unit.payload),
                     access_unit.begin() + static_cast<std::ptrdiff_t>(unit.end));
  }
  return rewritten;
}

}  // namespace

void ToLengthPrefixed(std::vector<uint8_t>& access_unit) {
  const std::vector<h264::NalUnit> units = h264::NalUnits(access_unit);
  // Bytes before the first start code would survive an overwrite in place, so the first unit must
  // start at 0.
  const bool in_place = !units.empty() && units.front().start == 0 &&
                        std::all_of(units.begin(), units.end(), [](const h264::NalUnit& unit) {
                          return unit.payload - unit.start == kLengthBytes;
                        });
  if (in_place) {
    for (const h264::NalUnit& unit : units) {
      // 00 00 00 01 before a unit of 5 bytes becomes 00 00 00 05; the payload does not move.
      PutLength(access_unit.data() + unit.start, unit.end - unit.payload);
    }
    return;
  }
  // The units are offsets into the old bytes, so the new vector is complete before it replaces
  // them. Without a NAL unit the result is empty.
  access_unit = Rewritten(access_unit, units);
}

std::vector<uint8_t> LengthPrefixedCopy(std::span<const uint8_t> access_unit) {
  return Rewritten(access_unit, h264::NalUnits(access_unit));
}

AVStream* AddH264Stream(AVFormatContext* context, std::span<const uint8_t> key_frame,
                        PictureSize picture, bool* length_prefixed) {
  AVStream* stream = AvFormat().avformat_new_stream(context, nullptr);
  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = picture.width;
  par->height = picture.height;
  std::vector<uint8_t> extradata;
  // The flag is a request on the way in and the answer on the way out; callers go by the answer
  // when they choose the form of their packets.
  if (length_prefixed != nullptr && *length_prefixed) {
    extradata = AvcConfiguration(key_frame);
    *length_prefixed = !extradata.empty();
  }
  if (extradata.empty()) {
    extradata = h264::ParameterSets(key_frame);
  }
  // The stream's parameters own this buffer and free it with libav's allocator, and libav expects
  // zeroed padding behind the data.
  par->extradata =
      static_cast<uint8_t*>(AvUtil().av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(extradata.begin(), extradata.end(), par->extradata);
  par->extradata_size = static_cast<int>(extradata.size());
  // The muxer may replace this when it writes the header, so packets are rescaled to the stream's
  // time base at that point, as Fmp4Writer does.
  stream->time_base = AVRational{1, 1000000};
  return stream;
}

}  // namespace quodex::cli::inline media
