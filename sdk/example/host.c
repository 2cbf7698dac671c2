/* A minimal quodex host: loads the store folder named on the command line,
 * lists its days and their fragments, then reads the first fragment to its
 * end and counts its frames by kind.
 *
 *   MinGW: i686-w64-mingw32-gcc host.c -Iinclude -Llib -lquodex -o host.exe
 *   MSVC:  cl host.c /Iinclude lib\quodex.lib
 *
 * Run it with quodex.dll next to host.exe (or on PATH): host.exe D:\
 */
#include <stdio.h>
#include <string.h>

#include "quodex.h"

#define MAX_DAYS 1024

/* What the callbacks collect: their records are valid only during the call,
 * so everything kept is copied out. */
typedef struct Listing {
  size_t folderLength;
  int dayCount;
  char days[MAX_DAYS][260];
  int haveFirst;
  char firstPath[260];
  int32_t firstChannel;
} Listing;

static Listing listing;

/* Paths come back as the folder given plus the store's own part; only that
 * part is printed. */
static const char* StorePart(const char* path) {
  if (listing.folderLength > 0 && strlen(path) > listing.folderLength) {
    path += listing.folderLength;
    if (*path == '\\' || *path == '/') {
      ++path;
    }
  }
  return path;
}

static void QUODEX_CALL OnDay(const DayRecord* day, uintptr_t user) {
  Listing* out = (Listing*)user;
  printf("day %04d-%02d-%02d %s\n", (int)day->year, (int)day->month, (int)day->day,
         StorePart(day->path));
  if (out->dayCount < MAX_DAYS) {
    memcpy(out->days[out->dayCount], day->path, sizeof day->path);
    out->days[out->dayCount][sizeof day->path - 1] = '\0';
    ++out->dayCount;
  }
}

static void QUODEX_CALL OnFile(const FileRecord* file, uintptr_t user) {
  Listing* out = (Listing*)user;
  const SystemTimeRecord* t = &file->startTime;
  int i;
  printf("  fragment %04u-%02u-%02u %02u:%02u:%02u %lu ms\n", (unsigned)t->year,
         (unsigned)t->month, (unsigned)t->day, (unsigned)t->hour, (unsigned)t->minute,
         (unsigned)t->second, (unsigned long)file->durationMs);
  for (i = 0; i < file->count && i < 16; ++i) {
    printf("    channel %d %s\n", (int)file->channels[i], StorePart(file->paths[i]));
    if (!out->haveFirst) {
      memcpy(out->firstPath, file->paths[i], sizeof file->paths[i]);
      out->firstPath[sizeof out->firstPath - 1] = '\0';
      out->firstChannel = file->channels[i];
      out->haveFirst = 1;
    }
  }
}

/* Reads the fragment from its start to its end; 0 when it could be opened. */
static int ReadFragment(const char* path, int32_t channel) {
  static const char* const kinds[] = {"video key", "video", "audio", "position"};
  unsigned long counts[5] = {0, 0, 0, 0, 0};
  unsigned long total = 0;
  ReaderHandle handle = 0;
  FrameInfo frame;
  int kind;

  if (QUODEX_FEOpenFile(path, channel, 0, 0, 0, &handle) != QUODEX_OK) {
    printf("cannot open %s on channel %d\n", StorePart(path), (int)channel);
    return 1;
  }
  printf("open %s channel %d\n", StorePart(path), (int)channel);
  /* frame.data stays valid only until the next read on this handle. */
  while (QUODEX_FEReadFrame(handle, &frame, 0) == QUODEX_OK) {
    kind = frame.kind >= 0 && frame.kind <= QUODEX_FRAME_POSITION ? frame.kind : 4;
    ++counts[kind];
    ++total;
  }
  QUODEX_FECloseFile(handle);

  printf("frames %lu\n", total);
  for (kind = 0; kind < 4; ++kind) {
    printf("  %s %lu\n", kinds[kind], counts[kind]);
  }
  if (counts[4] > 0) {
    printf("  other %lu\n", counts[4]);
  }
  return 0;
}

int main(int argc, char** argv) {
  char prefix[300];
  int i;
  int status = 0;

  if (argc != 2) {
    fprintf(stderr, "usage: %s STORE-FOLDER\n", argv[0]);
    return 2;
  }
  listing.folderLength = strlen(argv[1]);
  if (listing.folderLength == 0 || listing.folderLength + 2 > sizeof prefix) {
    fprintf(stderr, "folder name too long\n");
    return 2;
  }
  /* The days are searched under the folder, named with the store's own
   * separator. */
  snprintf(prefix, sizeof prefix, "%s%s", argv[1],
           argv[1][listing.folderLength - 1] == '\\' ? "" : "\\");

  if (QUODEX_Initialize() != QUODEX_OK) {
    fprintf(stderr, "QUODEX_Initialize failed\n");
    return 1;
  }
  if (QUODEX_CheckFolder(argv[1], 0, 0, 0, 0, 0) != QUODEX_OK) {
    fprintf(stderr, "no store in %s\n", argv[1]);
    QUODEX_UnInitialize();
    return 1;
  }
  QUODEX_SearchDay(prefix, (uintptr_t)&listing, OnDay);
  /* The library is called again only after SearchDay returned, not from
   * inside its callback. */
  for (i = 0; i < listing.dayCount; ++i) {
    QUODEX_SearchFile(listing.days[i], (uintptr_t)&listing, OnFile);
  }
  if (listing.haveFirst) {
    status = ReadFragment(listing.firstPath, listing.firstChannel);
  } else {
    printf("no fragment\n");
  }
  QUODEX_UnInitialize();
  return status;
}
