#pragma once
// BSTR with the Windows layout: a 4-byte byte count just before the first
// character, the characters (UTF-16), then a NUL character that the count
// does not include. A null BSTR is an empty string (length 0). Embedded NULs
// are allowed; the count, not the NUL, gives the length.
#include "platform/com/ComTypes.h"

BSTR SysAllocString(const OLECHAR* text);
// len characters copied from text; a null text gives a zero-filled string of
// that length (its terminator is in place).
BSTR SysAllocStringLen(const OLECHAR* text, UINT len);
// len bytes copied from bytes (or zero bytes when null), followed by a NUL
// character; SysStringByteLen gives len back.
BSTR SysAllocStringByteLen(LPCSTR bytes, UINT len);
// Replace *bstr with a new copy and free the old one; text may point into the
// old string. FALSE (and *bstr unchanged) when memory runs out.
INT SysReAllocString(BSTR* bstr, const OLECHAR* text);
// As above with len characters; a null text keeps the old characters (as
// many as fit) and zero-fills the rest.
INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT len);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);
