/*
 * Defines the Windows scalar types, handle types, small structures and packing macros on top of
 * fixed-width C++ types. Pointer-sized names follow the platform's pointer width, while LONG and
 * DWORD stay at 32 bits even where the native long has 64.
 */
#pragma once
// Windows' basic types with Windows' widths, so that persisted layouts, COM
// signatures and the registry keep their meaning on an LP64 system.
#include <cstddef>
#include <cstdint>

#ifndef WINAPI
#define WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK
#endif
#ifndef APIENTRY
#define APIENTRY
#endif
#ifndef STDMETHODCALLTYPE
#define STDMETHODCALLTYPE
#endif
#ifndef __stdcall
#define __stdcall
#endif
#ifndef __cdecl
#define __cdecl
#endif

using BYTE = uint8_t;
using BOOLEAN = uint8_t;
using WORD = uint16_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using INT = int32_t;
using BOOL = int32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORD64 = uint64_t;
using DWORDLONG = uint64_t;
using UINT_PTR = uintptr_t;
using ULONG_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using INT_PTR = intptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using FLOAT = float;
using HRESULT = int32_t;
using WCHAR = char16_t;
using CHAR = char;
using UCHAR = unsigned char;
using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using PLONG = LONG*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LPTSTR = LPWSTR;
using LPCTSTR = LPCWSTR;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using ATOM = WORD;
using COLORREF = DWORD;
using LCID = DWORD;
using LANGID = WORD;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef MAX_PATH
#define MAX_PATH 260
#endif
#define INFINITE 0xFFFFFFFFu

// Kernel object handles are small numbers from a handle table (they fit in 32
// bits, as the host interfaces pass some of them as 32-bit values).
using HANDLE = void*;
using PHANDLE = HANDLE*;
// All bits set, so it differs from null; a test for one does not catch the other.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// Each use makes a pointer to a struct of its own, so passing an HDC where an HWND is expected
// fails to compile. The struct only gives the pointer a type.
#define NIMBREL_DECLARE_HANDLE(name) struct name##__ { int unused; }; using name = name##__*
NIMBREL_DECLARE_HANDLE(HWND);
NIMBREL_DECLARE_HANDLE(HINSTANCE);
NIMBREL_DECLARE_HANDLE(HKEY);
NIMBREL_DECLARE_HANDLE(HDC);
NIMBREL_DECLARE_HANDLE(HGLRC);
NIMBREL_DECLARE_HANDLE(HBITMAP);
NIMBREL_DECLARE_HANDLE(HFONT);
NIMBREL_DECLARE_HANDLE(HBRUSH);
NIMBREL_DECLARE_HANDLE(HICON);
NIMBREL_DECLARE_HANDLE(HCURSOR);
NIMBREL_DECLARE_HANDLE(HMENU);
NIMBREL_DECLARE_HANDLE(HGDIOBJ_);
#undef NIMBREL_DECLARE_HANDLE
using HMODULE = HINSTANCE;
using HGDIOBJ = void*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

#define LOWORD(l) (static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xffff))
// The shift precedes the mask, so bits above 31 of a pointer-sized argument are dropped.
#define HIWORD(l) (static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xffff))
#define LOBYTE(w) (static_cast<BYTE>(static_cast<DWORD_PTR>(w) & 0xff))
// Both halves are cut to 16 bits first, which keeps a negative low half from spilling into the
// high one. MAKELONG(640, 480) is 0x01E00280.
#define MAKELONG(a, b) (static_cast<LONG>((static_cast<WORD>(a)) | (static_cast<DWORD>(static_cast<WORD>(b)) << 16)))
// Red sits in the lowest byte: RGB(0x11, 0x22, 0x33) is 0x00332211.
#define RGB(r, g, b) (static_cast<COLORREF>((static_cast<BYTE>(r)) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8) | (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))
#define GetRValue(rgb) (LOBYTE(rgb))
#define GetGValue(rgb) (LOBYTE((static_cast<WORD>(rgb)) >> 8))
#define GetBValue(rgb) (LOBYTE((rgb) >> 16))

struct POINT { LONG x; LONG y; };
struct SIZE { LONG cx; LONG cy; };
struct RECT { LONG left; LONG top; LONG right; LONG bottom; };
using LPRECT = RECT*;
using LPPOINT = POINT*;

// Two 32-bit halves need only four-byte alignment, so combine them by value instead of reading the
// struct through a 64-bit pointer.
struct FILETIME { DWORD dwLowDateTime; DWORD dwHighDateTime; };
struct SYSTEMTIME {
  WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

// LowPart comes first to overlay the low half of QuadPart on a little-endian machine: LowPart 0
// with HighPart 1 reads as 0x100000000.
union LARGE_INTEGER {
  struct { DWORD LowPart; LONG HighPart; } u;
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  struct { DWORD LowPart; DWORD HighPart; } u;
  ULONGLONG QuadPart;
};

// Stops the build if a width drifts, for instance if LONG were mapped to the native long.
static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2, "Windows widths");
