#pragma once
// Child processes and anonymous pipes with Windows' calls: CreatePipe,
// CreateProcessW with standard handles, WaitForSingleObject on a process
// (WaitForProcess below), TerminateProcess, GetExitCodeProcess; ReadFile,
// WriteFile and CloseHandle serve the pipe ends.
//
// Underneath: pipe2 with O_CLOEXEC, so no end leaks into another child, and
// posix_spawn with dup2 file actions for the child's standard handles. A
// write to a pipe whose reader is gone fails with ERROR_NO_DATA instead of
// killing the writer with SIGPIPE (the signal is blocked in the writing
// thread around the write and a pending one consumed).
#include "platform/windows/Sync.h"
#include "platform/windows/WinTypes.h"

#define STARTF_USESTDHANDLES 0x00000100u
#define CREATE_NO_WINDOW 0x08000000u
#define DUPLICATE_SAME_ACCESS 0x00000002u
#define DUPLICATE_CLOSE_SOURCE 0x00000001u

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// `size` is a hint only.
BOOL CreatePipe(HANDLE* readEnd, HANDLE* writeEnd, LPSECURITY_ATTRIBUTES attributes, DWORD size);

// The program is `application` when given, else the first word of the
// command line; the command line is split into the child's arguments as
// Windows' C runtime splits it (blanks, double quotation marks). Only the
// standard-handles flag of the start-up information is honoured; an
// environment block or folder other than the caller's is not supported.
BOOL CreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
// Returns at once (there is no input idleness to wait for): 0.
DWORD WaitForInputIdle(HANDLE process, DWORD milliseconds);
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// STILL_ACTIVE (259) while the child runs.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);

namespace nimbrel::win {

// True for a handle of a process made by CreateProcessW.
bool IsProcessHandle(HANDLE handle);
// The wait behind WaitForSingleObject on a process: WAIT_OBJECT_0 once the
// child has exited (and was reaped), WAIT_TIMEOUT, or WAIT_FAILED.
DWORD WaitForProcess(HANDLE process, DWORD milliseconds);
// Waits until the pipe's read end has data or its writer is gone: true then,
// false when the time passed first or the handle is no pipe read end.
bool WaitForPipeInput(HANDLE readEnd, DWORD milliseconds);

}  // namespace nimbrel::win
