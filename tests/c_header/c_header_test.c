/* The public header compiles as C and its records hold their layout. */
#include "quodex.h"

#include <stdio.h>

int main(void) {
  FileRecord record;
  DayCallback day_callback = 0;
  FileCallback file_callback = 0;
  (void)day_callback;
  (void)file_callback;
  record.count = 1;
  if (QUODEX_FRAME_VIDEO_KEY != 0 || QUODEX_FRAME_VIDEO != 1 || QUODEX_FRAME_AUDIO != 2 ||
      QUODEX_FRAME_POSITION != 3 || QUODEX_GPS_SPEED_SCALE != 100) {
    puts("frame kinds or speed scale changed");
    return 1;
  }
  if (QUODEX_Initialize() != QUODEX_OK || QUODEX_UnInitialize() != QUODEX_OK) {
    puts("lifecycle exports failed");
    return 1;
  }
  return record.count == 1 ? 0 : 1;
}
