/*
 * Runs a COM handle wait through WaitForMultipleObjectsEx and translates its outcome into an
 * HRESULT, with *index left at zero when the wait yields none.
 */
#include "platform/com/ComWait.h"

#include "platform/windows/Handles.h"
#include "platform/windows/Sync.h"

HRESULT CoWaitForMultipleHandles(DWORD flags, DWORD timeout, ULONG count, HANDLE* handles, LPDWORD index) {
  if (!index) return E_INVALIDARG;
  *index = 0;
  if (count == 0 || !handles) return E_INVALIDARG;
  DWORD r = WaitForMultipleObjectsEx(count, handles, (flags & COWAIT_WAITALL) ? TRUE : FALSE, timeout,
                                     (flags & COWAIT_ALERTABLE) ? TRUE : FALSE);
  if (r == WAIT_TIMEOUT) return RPC_S_CALLPENDING;
  if (r == WAIT_FAILED) {
    DWORD error = GetLastError();
    // A zero error code would convert to S_OK and report the failed wait as a success.
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }
  *index = r;
  return S_OK;
}
