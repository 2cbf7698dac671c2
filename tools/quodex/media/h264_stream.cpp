#include "media/h264_stream.h"

#include <algorithm>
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
  const PictureSize picture{parser->width, parser->height};
  AvCodec().av_parser_close(parser);
  AvCodec().avcodec_free_context(&codec);
  return picture;
}

AVStream* AddH264Stream(AVFormatContext* context, std::span<const uint8_t> key_frame,
                        PictureSize picture) {
  AVStream* stream = AvFormat().avformat_new_stream(context, nullptr);
  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = picture.width;
  par->height = picture.height;
  const std::vector<uint8_t> sets = h264::ParameterSets(key_frame);
  par->extradata =
      static_cast<uint8_t*>(AvUtil().av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(sets.begin(), sets.end(), par->extradata);
  par->extradata_size = static_cast<int>(sets.size());
  stream->time_base = AVRational{1, 1000000};
  return stream;
}

}  // namespace quodex::cli::inline media
