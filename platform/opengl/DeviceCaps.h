#pragma once
// Device capabilities of the host window's device contexts: the size in
// pixels of the window a DC belongs to and its logical dots per inch (96
// unless a test sets other values, 0 included).
#include "platform/windows/WinTypes.h"

#define HORZRES 8
#define VERTRES 10
#define LOGPIXELSX 88
#define LOGPIXELSY 90
#define OBJ_DC 3

int GetDeviceCaps(HDC dc, int index);
// OBJ_DC for any device context handle (the only objects handed out as HDC here), 0 for null.
DWORD GetObjectType(HANDLE object);

namespace nimbrel::gl {
void SetLogicalDpiForTests(int x, int y);
}  // namespace nimbrel::gl
