#pragma once
// The waits a COM thread makes on kernel handles. There is no apartment to
// pump here, so a wait is a plain wait on the handles.
#include "platform/com/ComTypes.h"

enum COWAIT_FLAGS { COWAIT_DEFAULT = 0, COWAIT_WAITALL = 1, COWAIT_ALERTABLE = 2, COWAIT_INPUTAVAILABLE = 4 };

#ifndef RPC_S_CALLPENDING
#define RPC_S_CALLPENDING NIMBREL_HR(0x80010115)
#endif

// S_OK with *index = WAIT_OBJECT_0 + i (or WAIT_ABANDONED_0 + i) when handle
// i was signalled (WAIT_OBJECT_0 for a wait on all); RPC_S_CALLPENDING after
// timeout milliseconds; E_INVALIDARG for no handles; the Win32 error of a
// failed wait otherwise.
HRESULT CoWaitForMultipleHandles(DWORD flags, DWORD timeout, ULONG count, HANDLE* handles, LPDWORD index);
