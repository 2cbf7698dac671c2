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
  if (QUODEX_Initialize() != QUODEX_OK || QUODEX_UnInitialize() != QUODEX_OK) {
    puts("lifecycle exports failed");
    return 1;
  }
  return record.count == 1 ? 0 : 1;
}
