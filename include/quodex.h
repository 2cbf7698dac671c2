/* quodex: read-only access to the recordings of a vehicle video recorder.
 *
 * One C interface for the 32-bit Windows DLL (quodex.dll) and the Linux
 * shared library (libquodex.so). Every record that crosses this interface has
 * a fixed size and layout; the checks at the end of this header hold them.
 */
#ifndef QUODEX_H
#define QUODEX_H

#include <stddef.h>
#include <stdint.h>

#include "quodex_version.h"

#if defined(_WIN32) && !defined(_WIN64)
#define QUODEX_CALL __stdcall
#else
#define QUODEX_CALL
#endif

/* The Windows DLL exports by its .def file; elsewhere only these symbols are
 * visible in the shared library. */
#if !defined(_WIN32) && defined(__GNUC__)
#define QUODEX_API __attribute__((visibility("default")))
#else
#define QUODEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define QUODEX_OK 0
#define QUODEX_FAILED 1
#define QUODEX_E_FAIL (-2147467259) /* 0x80004005 as a signed result */

/* FrameInfo.kind: the recorder's frame type less 1. The recorder marks key
 * frames with the first video kind; the library treats both video kinds
 * alike. */
#define QUODEX_FRAME_VIDEO_KEY 0
#define QUODEX_FRAME_VIDEO 1
#define QUODEX_FRAME_AUDIO 2
#define QUODEX_FRAME_POSITION 3

/* GpsRecord.speed: the recorder's speed, in its own units, times this scale
 * (kept in 16 bits). */
#define QUODEX_GPS_SPEED_SCALE 100

/* A reader handle is the address of a reader object; 0 is never valid. */
typedef intptr_t ReaderHandle;

#pragma pack(push, 4)

/* Laid out as the platform's SYSTEMTIME. */
typedef struct SystemTimeRecord {
  uint16_t year;
  uint16_t month;     /* 1 to 12 */
  uint16_t dayOfWeek; /* 0 = Sunday */
  uint16_t day;       /* 1 to 31 */
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
} SystemTimeRecord;

/* Laid out as the platform's WAVEFORMATEX, which is byte-packed. */
#pragma pack(push, 2)
typedef struct WaveFormat {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
} WaveFormat;
#pragma pack(pop)

typedef struct FileInfo {
  SystemTimeRecord startTime;
  uint32_t durationMs;
  int32_t channel;
  int32_t reserved;
  uint64_t startPts;
  uint64_t endPts;
  int32_t frameRate;
} FileInfo;

typedef struct TerminalInfo {
  uint8_t bytes[100];
} TerminalInfo;

typedef struct IoNames {
  uint8_t bytes[344];
} IoNames;

typedef struct FrameInfo {
  uint64_t pts;
  const uint8_t* data;
  int32_t dataSize;
  int32_t deliveredSize;
  int32_t audioSize;
  int32_t kind; /* QUODEX_FRAME_VIDEO_KEY ... QUODEX_FRAME_POSITION */
} FrameInfo;

typedef struct GpsRecord {
  int32_t one;
  int32_t alsoOne;
  uint16_t extra;
  uint16_t speed;
  double longitude;
  double latitude;
  uint8_t zero[16];
} GpsRecord;

/* What FrameInfo data points at for a position frame. */
typedef struct PositionDataBlock {
  uint32_t marker; /* always 1 */
  GpsRecord gps;
} PositionDataBlock;

typedef struct DayRecord {
  int32_t year;
  int32_t month;
  int32_t day;
  char path[260];
} DayRecord;

typedef struct FileRecord {
  char paths[16][260];
  int32_t channels[16];
  int32_t count;
  SystemTimeRecord startTime;
  uint32_t durationMs;
  int32_t nameFlag;
  IoNames ioNames;
} FileRecord;

#pragma pack(pop)

/* Host callbacks; the record is valid only during the call. */
typedef void(QUODEX_CALL* DayCallback)(const DayRecord* record, uintptr_t user);
typedef void(QUODEX_CALL* FileCallback)(const FileRecord* record, uintptr_t user);

/* Lifecycle. */
QUODEX_API int32_t QUODEX_CALL QUODEX_Initialize(void);
QUODEX_API int32_t QUODEX_CALL QUODEX_UnInitialize(void);

/* Search: load a store's root folder, then browse its days and fragments. */
QUODEX_API int32_t QUODEX_CALL QUODEX_CheckFolder(const char* folder, int32_t host1, int32_t host2,
                                                  int32_t host3, int32_t host4, int32_t host5);
QUODEX_API int32_t QUODEX_CALL QUODEX_CheckFileName(const char* path);
QUODEX_API int32_t QUODEX_CALL QUODEX_SearchDay(const char* prefix, uintptr_t user,
                                                DayCallback callback);
QUODEX_API int32_t QUODEX_CALL QUODEX_SearchFile(const char* day_path, uintptr_t user,
                                                 FileCallback callback);
QUODEX_API int32_t QUODEX_CALL QUODEX_SearchEvent(const char* path, int32_t value1, int32_t value2);

/* Files: open a virtual fragment file, describe it and read its frames. The
 * reader handle stays valid until QUODEX_FECloseFile. */
QUODEX_API int32_t QUODEX_CALL QUODEX_FEOpenFile(const char* path, int32_t channel, int32_t host1,
                                                 int32_t host2, int32_t host3,
                                                 ReaderHandle* handle);
QUODEX_API int32_t QUODEX_CALL QUODEX_FECloseFile(ReaderHandle handle);
QUODEX_API int32_t QUODEX_CALL QUODEX_FEGetWaveFormat(ReaderHandle handle, WaveFormat* format,
                                                      int32_t* audioBlockSize, int32_t* audioType,
                                                      int32_t* audioParam);
QUODEX_API int32_t QUODEX_CALL QUODEX_FEGetFileInfo(ReaderHandle handle, FileInfo* info);
QUODEX_API int32_t QUODEX_CALL QUODEX_FEGetIOName(ReaderHandle handle, IoNames* names);
QUODEX_API int32_t QUODEX_CALL QUODEX_FEGetTerminalInfo(ReaderHandle handle, TerminalInfo* info);
QUODEX_API int32_t QUODEX_CALL QUODEX_FESeekBegin(ReaderHandle handle);
/* 0 when a frame was delivered; its data stays valid until the next read on
 * the same handle or until the handle is closed. */
QUODEX_API int32_t QUODEX_CALL QUODEX_FEReadFrame(ReaderHandle handle, FrameInfo* info,
                                                  int32_t hostValue);
/* Positions at the key frame at or before time (microseconds, as pts). */
QUODEX_API int32_t QUODEX_CALL QUODEX_FESeekIFrame(ReaderHandle handle, uint64_t time);
/* Not supported: 1. */
QUODEX_API int32_t QUODEX_CALL QUODEX_FEBackwardIFrame(ReaderHandle handle, int32_t host1,
                                                       int32_t host2);
QUODEX_API int32_t QUODEX_CALL QUODEX_FEForwardIFrame(ReaderHandle handle, int32_t host1,
                                                      int32_t host2);

/* Utilities; they need no earlier call. */
/* 0 when the block ends with the recorder's watermark, else 1 (also for a
 * block shorter than 4 bytes or none). */
QUODEX_API int32_t QUODEX_CALL QUODEX_CheckWaterMark(const void* block, int32_t size);
/* Accepts every value: 0. */
QUODEX_API int32_t QUODEX_CALL QUODEX_CheckString(int32_t value);
/* 0 when copied, else 1. Only the low 8 bits of failIfExists count: when any
 * is set an existing destination is left alone and the copy fails. */
QUODEX_API int32_t QUODEX_CALL QUODEX_FECopyFile(const char* source, const char* destination,
                                                 uint32_t failIfExists);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Layout checks. */
#ifdef __cplusplus
#define QUODEX_LAYOUT_CHECK(cond, what) static_assert(cond, what)
#else
#define QUODEX_LAYOUT_CHECK(cond, what) _Static_assert(cond, what)
#endif

QUODEX_LAYOUT_CHECK(sizeof(SystemTimeRecord) == 16, "SystemTimeRecord size");
QUODEX_LAYOUT_CHECK(offsetof(SystemTimeRecord, dayOfWeek) == 4, "SystemTimeRecord dayOfWeek");
QUODEX_LAYOUT_CHECK(offsetof(SystemTimeRecord, milliseconds) == 14, "SystemTimeRecord ms");
QUODEX_LAYOUT_CHECK(sizeof(WaveFormat) == 18, "WaveFormat size");
QUODEX_LAYOUT_CHECK(offsetof(WaveFormat, nSamplesPerSec) == 4, "WaveFormat nSamplesPerSec");
QUODEX_LAYOUT_CHECK(offsetof(WaveFormat, nAvgBytesPerSec) == 8, "WaveFormat nAvgBytesPerSec");
QUODEX_LAYOUT_CHECK(offsetof(WaveFormat, nBlockAlign) == 12, "WaveFormat nBlockAlign");
QUODEX_LAYOUT_CHECK(offsetof(WaveFormat, cbSize) == 16, "WaveFormat cbSize");
QUODEX_LAYOUT_CHECK(sizeof(FileInfo) == 48, "FileInfo size");
QUODEX_LAYOUT_CHECK(offsetof(FileInfo, durationMs) == 16, "FileInfo durationMs");
QUODEX_LAYOUT_CHECK(offsetof(FileInfo, channel) == 20, "FileInfo channel");
QUODEX_LAYOUT_CHECK(offsetof(FileInfo, startPts) == 28, "FileInfo startPts");
QUODEX_LAYOUT_CHECK(offsetof(FileInfo, endPts) == 36, "FileInfo endPts");
QUODEX_LAYOUT_CHECK(offsetof(FileInfo, frameRate) == 44, "FileInfo frameRate");
QUODEX_LAYOUT_CHECK(sizeof(TerminalInfo) == 100, "TerminalInfo size");
QUODEX_LAYOUT_CHECK(sizeof(IoNames) == 344, "IoNames size");
QUODEX_LAYOUT_CHECK(offsetof(FrameInfo, data) == 8, "FrameInfo data");
QUODEX_LAYOUT_CHECK(sizeof(GpsRecord) == 44, "GpsRecord size");
QUODEX_LAYOUT_CHECK(offsetof(GpsRecord, extra) == 8, "GpsRecord extra");
QUODEX_LAYOUT_CHECK(offsetof(GpsRecord, speed) == 10, "GpsRecord speed");
QUODEX_LAYOUT_CHECK(offsetof(GpsRecord, longitude) == 12, "GpsRecord longitude");
QUODEX_LAYOUT_CHECK(offsetof(GpsRecord, latitude) == 20, "GpsRecord latitude");
QUODEX_LAYOUT_CHECK(offsetof(GpsRecord, zero) == 28, "GpsRecord zero");
QUODEX_LAYOUT_CHECK(sizeof(PositionDataBlock) == 48, "PositionDataBlock size");
QUODEX_LAYOUT_CHECK(offsetof(PositionDataBlock, gps) == 4, "PositionDataBlock gps");
QUODEX_LAYOUT_CHECK(sizeof(DayRecord) == 272, "DayRecord size");
QUODEX_LAYOUT_CHECK(offsetof(DayRecord, path) == 12, "DayRecord path");
QUODEX_LAYOUT_CHECK(sizeof(FileRecord) == 4596, "FileRecord size");
QUODEX_LAYOUT_CHECK(offsetof(FileRecord, channels) == 4160, "FileRecord channels");
QUODEX_LAYOUT_CHECK(offsetof(FileRecord, count) == 4224, "FileRecord count");
QUODEX_LAYOUT_CHECK(offsetof(FileRecord, startTime) == 4228, "FileRecord startTime");
QUODEX_LAYOUT_CHECK(offsetof(FileRecord, durationMs) == 4244, "FileRecord durationMs");
QUODEX_LAYOUT_CHECK(offsetof(FileRecord, nameFlag) == 4248, "FileRecord nameFlag");
QUODEX_LAYOUT_CHECK(offsetof(FileRecord, ioNames) == 4252, "FileRecord ioNames");

/* Only the data pointer of FrameInfo is wider than 32 bits on 64-bit hosts. */
#if UINTPTR_MAX == 0xFFFFFFFFu
QUODEX_LAYOUT_CHECK(sizeof(FrameInfo) == 28, "FrameInfo size");
QUODEX_LAYOUT_CHECK(offsetof(FrameInfo, dataSize) == 12, "FrameInfo dataSize");
QUODEX_LAYOUT_CHECK(offsetof(FrameInfo, deliveredSize) == 16, "FrameInfo deliveredSize");
QUODEX_LAYOUT_CHECK(offsetof(FrameInfo, audioSize) == 20, "FrameInfo audioSize");
QUODEX_LAYOUT_CHECK(offsetof(FrameInfo, kind) == 24, "FrameInfo kind");
QUODEX_LAYOUT_CHECK(sizeof(ReaderHandle) == 4, "ReaderHandle size");
#endif

#undef QUODEX_LAYOUT_CHECK

#endif /* QUODEX_H */
