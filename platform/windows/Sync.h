#pragma once
// Synchronisation with Windows' semantics: re-entrant critical sections, slim
// reader/writer locks, events, semaphores, mutexes, and waits on handles.
#include "platform/windows/Handles.h"
#include "platform/windows/WinTypes.h"

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 WAIT_ABANDONED
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define STATUS_PENDING 0x00000103u

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Re-entrant: the owning thread may enter again and must leave as often as it
// entered. The lock word lives in the struct itself, so a section needs no
// heap and a member section is ready after InitializeCriticalSection*.
struct CRITICAL_SECTION {
  void* DebugInfo;
  LONG LockCount;        // 0 free, 1 held, 2 held with waiters
  LONG RecursionCount;   // entries of the owner
  HANDLE OwningThread;   // the owner's thread id, as Windows keeps it
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;   // kept as given (readable); entering does not spin on it
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD spinCount, DWORD flags);
DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
// Leaving a section the thread does not own aborts a debug build with a
// message; a release build ignores it.
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// Writers are preferred over new readers, so a stream of readers cannot starve
// a writer. Not re-entrant, as on Windows.
struct SRWLOCK {
  ULONG_PTR Ptr;
};
using PSRWLOCK = SRWLOCK*;
#define SRWLOCK_INIT {0}

void InitializeSRWLock(PSRWLOCK lock);
void AcquireSRWLockExclusive(PSRWLOCK lock);
void AcquireSRWLockShared(PSRWLOCK lock);
void ReleaseSRWLockExclusive(PSRWLOCK lock);
void ReleaseSRWLockShared(PSRWLOCK lock);
BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock);
BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock);

// Events, semaphores and mutexes. Names are accepted and ignored: every
// call makes a new, unnamed object.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCWSTR name);
// Fails with ERROR_TOO_MANY_POSTS, count unchanged, past the maximum.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                               BOOL alertable);

void Sleep(DWORD milliseconds);
// No asynchronous procedure calls exist here, so an alertable sleep is a plain one (returns 0).
DWORD SleepEx(DWORD milliseconds, BOOL alertable);
BOOL SwitchToThread();

// Monotonic milliseconds.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// The names without the W, as functions (not macros), so that members
// of the same name elsewhere stay untouched.
inline constexpr auto& CreateEvent = CreateEventW;
inline constexpr auto& CreateSemaphore = CreateSemaphoreW;
inline constexpr auto& CreateMutex = CreateMutexW;

namespace nimbrel::win {

// A manual tick clock for tests of timer-driven code: while in use,
// GetTickCount and thread timers follow AdvanceManualClock only (it starts at
// the real value). Wait timeouts keep running on real time.
void UseManualClock(bool enabled);
void AdvanceManualClock(ULONGLONG milliseconds);

}  // namespace nimbrel::win
