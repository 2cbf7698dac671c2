#include "reader/mutex_lock.h"

namespace quodex {

CMutexLock::~CMutexLock() = default;

}  // namespace quodex
