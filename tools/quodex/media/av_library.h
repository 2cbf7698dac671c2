// FFmpeg's libraries, loaded when a command first needs one. Linked at start
// they bring some 130 shared libraries, about 0.1 s of every run of the tool,
// although most commands never mux or decode. Each library's functions are
// reached through its table: AvFormat().avformat_new_stream(...).
#pragma once

#include <cstdint>
#include <span>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/crc.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

namespace quodex::cli::inline media {

// clang-format off
#define QUODEX_AVUTIL_FUNCTIONS(X)                                                \
  X(av_buffer_allocz) X(av_buffer_create) X(av_buffer_ref) X(av_buffer_unref)    \
  X(av_channel_layout_copy) X(av_channel_layout_default) X(av_crc)                \
  X(av_crc_get_table) X(av_dict_free) X(av_dict_set) X(av_dict_set_int)           \
  X(av_frame_alloc) X(av_frame_free) X(av_frame_get_buffer) X(av_frame_unref)     \
  X(av_free) X(av_freep) X(av_get_pix_fmt_name) X(av_image_fill_black)            \
  X(av_log_set_level) X(av_malloc) X(av_mallocz) X(av_realloc_array) X(av_reduce) \
  X(av_rescale) X(av_rescale_q) X(av_strdup) X(av_strerror)

#define QUODEX_AVCODEC_FUNCTIONS(X)                                                 \
  X(av_new_packet) X(av_packet_alloc) X(av_packet_free) X(av_packet_rescale_ts)     \
  X(av_packet_unref) X(av_parser_close) X(av_parser_init) X(av_parser_parse2)       \
  X(avcodec_alloc_context3) X(avcodec_find_decoder) X(avcodec_find_encoder_by_name) \
  X(avcodec_free_context) X(avcodec_open2) X(avcodec_parameters_from_context)       \
  X(avcodec_receive_frame) X(avcodec_receive_packet) X(avcodec_send_frame)          \
  X(avcodec_send_packet)

#define QUODEX_AVFORMAT_FUNCTIONS(X)                                             \
  X(av_guess_format) X(av_interleaved_write_frame) X(av_write_frame)             \
  X(av_write_trailer) X(avformat_alloc_output_context2) X(avformat_free_context) \
  X(avformat_new_stream) X(avformat_write_header) X(avio_alloc_context)          \
  X(avio_context_free) X(avio_flush)

#define QUODEX_AVFILTER_FUNCTIONS(X)                                                 \
  X(av_buffersink_get_frame) X(av_buffersrc_add_frame_flags) X(avfilter_get_by_name) \
  X(avfilter_graph_alloc) X(avfilter_graph_config) X(avfilter_graph_create_filter)   \
  X(avfilter_graph_free) X(avfilter_graph_parse_ptr) X(avfilter_inout_alloc)         \
  X(avfilter_inout_free)

// clang-format on

#define QUODEX_AV_MEMBER(name) decltype(&::name) name = nullptr;

struct AvUtilFunctions {
  QUODEX_AVUTIL_FUNCTIONS(QUODEX_AV_MEMBER)
};
struct AvCodecFunctions {
  QUODEX_AVCODEC_FUNCTIONS(QUODEX_AV_MEMBER)
};
struct AvFormatFunctions {
  QUODEX_AVFORMAT_FUNCTIONS(QUODEX_AV_MEMBER)
};
struct AvFilterFunctions {
  QUODEX_AVFILTER_FUNCTIONS(QUODEX_AV_MEMBER)
};

#undef QUODEX_AV_MEMBER

// Each loads its library on the first call (thread-safe) and throws
// std::runtime_error naming it when it cannot be loaded.
const AvUtilFunctions& AvUtil();
const AvCodecFunctions& AvCodec();
const AvFormatFunctions& AvFormat();
const AvFilterFunctions& AvFilter();

// Loads and binds the libraries an export's muxer uses, ahead of its need.
void LoadAvLibraries();

// The FFmpeg release and the versions of libavformat, libavcodec and
// libavutil as loaded at run time (which may be newer than the headers):
// "FFmpeg 5.1.6 (libavformat 59.27.100, ...)". A library that cannot be
// loaded is named as missing rather than thrown for.
std::string AvVersionText();

// libavutil's text for an AVERROR code.
std::string AvErrorText(int code);

// The CRC-32 of zlib and PNG (reflected IEEE polynomial), by libavutil.
uint32_t Crc32(std::span<const uint8_t> data);

}  // namespace quodex::cli::inline media
