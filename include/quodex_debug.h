/* Trace lines of libquodex on POSIX hosts.
 *
 * The Windows DLL writes every trace line to OutputDebugStringA. The POSIX
 * library has no debugger channel, so its lines go nowhere (and are not even
 * formatted) unless a listener is installed. The listener receives each line
 * exactly as the Windows build sends it, "\r\n" included. Not in the DLL.
 */
#ifndef QUODEX_DEBUG_H
#define QUODEX_DEBUG_H

#include "quodex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*quodex_debug_listener)(const char* line, void* context);

/* Installs the listener; NULL removes it. */
QUODEX_API void quodex_set_debug_listener(quodex_debug_listener listener, void* context);

#ifdef __cplusplus
}
#endif

#endif /* QUODEX_DEBUG_H */
