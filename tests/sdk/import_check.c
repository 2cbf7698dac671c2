/* Linked by lld-link against the MSVC import library alone, without a C
 * runtime: every export must resolve by the name the DLL gives it. */
#include "quodex.h"

typedef void (*AnyFunction)(void);

/* Taking each export's address makes the linker resolve all 21. */
static AnyFunction const exports[] = {
    (AnyFunction)QUODEX_CheckFileName,    (AnyFunction)QUODEX_CheckFolder,
    (AnyFunction)QUODEX_CheckString,      (AnyFunction)QUODEX_CheckWaterMark,
    (AnyFunction)QUODEX_FEBackwardIFrame, (AnyFunction)QUODEX_FECloseFile,
    (AnyFunction)QUODEX_FECopyFile,       (AnyFunction)QUODEX_FEForwardIFrame,
    (AnyFunction)QUODEX_FEGetFileInfo,    (AnyFunction)QUODEX_FEGetIOName,
    (AnyFunction)QUODEX_FEGetTerminalInfo, (AnyFunction)QUODEX_FEGetWaveFormat,
    (AnyFunction)QUODEX_FEOpenFile,       (AnyFunction)QUODEX_FEReadFrame,
    (AnyFunction)QUODEX_FESeekBegin,      (AnyFunction)QUODEX_FESeekIFrame,
    (AnyFunction)QUODEX_Initialize,       (AnyFunction)QUODEX_SearchDay,
    (AnyFunction)QUODEX_SearchEvent,      (AnyFunction)QUODEX_SearchFile,
    (AnyFunction)QUODEX_UnInitialize};

int import_check_entry(void);

/* Exit code 0 when the calls went through with their stack intact. */
int import_check_entry(void) {
  unsigned i;
  int failures = 0;
  for (i = 0; i < sizeof exports / sizeof exports[0]; ++i) {
    failures += exports[i] == 0;
  }
  failures += QUODEX_Initialize() != QUODEX_OK;
  failures += QUODEX_CheckString(7) != QUODEX_OK;
  failures += QUODEX_CheckWaterMark(0, 0) != QUODEX_FAILED;
  failures += QUODEX_FECloseFile(0) != QUODEX_FAILED;
  failures += QUODEX_UnInitialize() != QUODEX_OK;
  return failures;
}
