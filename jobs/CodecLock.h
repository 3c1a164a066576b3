#pragma once
// The codec is the display's: its tile loading uses it under the
// process-wide tile-loading lock, so every use by a job takes that lock too.
#include "tilecache/TileLoadingLock.h"

namespace nimbrel::jobs {

class CodecLock {
 public:
  CodecLock() { EnterCriticalSection(TileLoadingLock()); }
  ~CodecLock() { LeaveCriticalSection(TileLoadingLock()); }
  CodecLock(const CodecLock&) = delete;
  CodecLock& operator=(const CodecLock&) = delete;
};

}  // namespace nimbrel::jobs
