// The host's draw lock (ISkyvane3 58 and 59): serialises drawing between
// the host's threads. The lock belongs to the thread that took it: another
// thread asking for it waits (VARIANT_TRUE) or tries once (any other
// non-zero value, S_FALSE while it is busy), and only the owner leaves it.
#include "display/Skyvane.h"
#include "platform/windows/Threads.h"

HRESULT Skyvane::get_DrawLock(VARIANT_BOOL* held) {
  if (held == nullptr) return E_POINTER;
  *held = drawLockOwner.load() == GetCurrentThreadId() ? drawLockState : VARIANT_FALSE;
  return S_OK;
}

HRESULT Skyvane::put_DrawLock(VARIANT_BOOL hold) {
  const DWORD self = GetCurrentThreadId();
  const bool owner = drawLockOwner.load() == self;
  if (hold == VARIANT_FALSE) {
    if (owner) {
      drawLockState = VARIANT_FALSE;
      drawLockOwner.store(0);
      LeaveCriticalSection(&drawLock);
    }
    return S_OK;
  }
  if (owner) {
    drawLockState = hold;
    return S_OK;
  }
  if (hold == VARIANT_TRUE) {
    EnterCriticalSection(&drawLock);
  } else if (!TryEnterCriticalSection(&drawLock)) {
    return S_FALSE;
  }
  drawLockOwner.store(self);
  drawLockState = VARIANT_TRUE;
  return S_OK;
}
