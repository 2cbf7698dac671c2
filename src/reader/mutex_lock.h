// A lock that every reader owns for its whole life. The library never enters
// it; it only has to exist from construction to destruction.
#pragma once

#include "platform/platform.h"

namespace quodex {

class CMutexLock {
 public:
  CMutexLock() = default;
  virtual ~CMutexLock();
  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;

 private:
  platform::CriticalSection section_;
};

}  // namespace quodex
