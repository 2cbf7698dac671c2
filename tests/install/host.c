/* A host program built only against the installed header and library: lists
 * the store's days and fragments, then plays the first fragment. */
#include <quodex.h>

#include <stdio.h>
#include <string.h>

#define MAX_DAYS 64

static DayRecord days[MAX_DAYS];
static int day_count;
static FileRecord first;
static int fragment_count;

static void QUODEX_CALL on_day(const DayRecord* record, uintptr_t user) {
  (void)user;
  if (day_count < MAX_DAYS) {
    days[day_count++] = *record;
  }
}

static void QUODEX_CALL on_file(const FileRecord* record, uintptr_t user) {
  (void)user;
  if (fragment_count++ == 0) {
    first = *record;
  }
  printf("  fragment %02u:%02u:%02u %u ms, %d channel(s)\n", record->startTime.hour,
         record->startTime.minute, record->startTime.second, record->durationMs, record->count);
}

int main(int argc, char** argv) {
  char prefix[300];
  ReaderHandle handle = 0;
  FrameInfo frame;
  unsigned long frames[4] = {0, 0, 0, 0};
  unsigned long bytes = 0;
  uint32_t sum = 0;
  int i;
  if (argc != 2) {
    fprintf(stderr, "usage: host STORE\n");
    return 2;
  }
  printf("headers %s (%d.%d.%d)\n", QUODEX_VERSION_STRING, QUODEX_VERSION_MAJOR,
         QUODEX_VERSION_MINOR, QUODEX_VERSION_PATCH);
  if (QUODEX_Initialize() != QUODEX_OK || QUODEX_CheckFolder(argv[1], 0, 0, 0, 0, 0) != QUODEX_OK) {
    fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  snprintf(prefix, sizeof prefix, "%s\\", argv[1]);
  QUODEX_SearchDay(prefix, 0, on_day);
  for (i = 0; i < day_count; ++i) {
    printf("day %04d-%02d-%02d\n", days[i].year, days[i].month, days[i].day);
    QUODEX_SearchFile(days[i].path, 0, on_file);
  }
  if (fragment_count == 0 ||
      QUODEX_FEOpenFile(first.paths[0], first.channels[0], 0, 0, 0, &handle) != QUODEX_OK) {
    fprintf(stderr, "no fragment to play\n");
    return 1;
  }
  while (QUODEX_FEReadFrame(handle, &frame, 0) == QUODEX_OK) {
    if (frame.kind >= 0 && frame.kind < 4) {
      ++frames[frame.kind];
    }
    bytes += (unsigned long)frame.dataSize;
    for (i = 0; i < frame.dataSize; ++i) {
      sum = sum * 31u + frame.data[i];
    }
  }
  printf(
      "played channel %d: %lu key, %lu video, %lu audio, %lu position frames, %lu bytes, sum "
      "%08x\n",
      first.channels[0], frames[0], frames[1], frames[2], frames[3], bytes, (unsigned)sum);
  if (QUODEX_FECloseFile(handle) != QUODEX_OK || QUODEX_UnInitialize() != QUODEX_OK) {
    fprintf(stderr, "close failed\n");
    return 1;
  }
  return frames[0] > 0 ? 0 : 1;
}
