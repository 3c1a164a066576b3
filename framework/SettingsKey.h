#pragma once
// The settings key and the registry path mapping of side-by-side
// installations.
//
// Registry paths below the maker's software key ("SOFTWARE\VELMAR", compared
// without case) get the installation's registry root inserted right after
// that prefix, so that the rest of the system names its keys as if only one
// installation existed. The root is the installation record's first string,
// or the first followed by the second when the installation does not use
// versioned keys (platform/plinthos/Installation.h).
#include "platform/plinthos/String.h"
#include "platform/windows/Registry.h"
#include "platform/windows/WinTypes.h"

// The current user's settings key, before mapping.
inline constexpr char16_t kSettingsKeyPath[] = u"SOFTWARE\\VELMAR\\Nimbrel\\Settings";
// Room every caller adds to a path's length for the mapped form.
inline constexpr int kMappedPathReserve = 255;

// Writes the mapped form of keyPath into out (outChars units with the NUL).
// True when out holds a rewritten path. False, with out holding a copy of
// keyPath (cut to fit), when the path is not below the maker's key or
// already holds the root; false with out incomplete when the rewritten path
// does not fit. A null keyPath gives false and an empty out.
//
// The prefix counts only as a whole key name ("SOFTWARE\VELMARX" is another
// vendor's key), and a root already present counts only as a whole key name
// too. With an empty root the mapped path equals the input (result true).
bool MapRegistryKeyPath(const char16_t* keyPath, char16_t* out, int outChars);
// The mapped form as a String (the input unchanged when it is not mapped).
String MapRegistryKeyPath(const char16_t* keyPath, bool* rewritten = nullptr);

namespace velmar {

// Opens the (mapped) settings key of the current user for reading and
// writing; with create, makes it when it cannot be opened. Win32 error code.
LONG OpenSettingsKey(HKEY* key, bool create = false);

// Typed value reads that treat anything unusable as missing:
// a DWORD counts only as a REG_DWORD of exactly four bytes;
// a text only as REG_SZ or REG_EXPAND_SZ of an even byte length that fits in
// bufferBytes and ends with a NUL (zero bytes read as empty).
bool ReadRegistryDword(HKEY key, const char16_t* name, DWORD* value);
bool ReadRegistryText(HKEY key, const char16_t* name, String* value, DWORD bufferBytes = 520);

LONG WriteRegistryDword(HKEY key, const char16_t* name, DWORD value);
// A DWORD of the settings key that reads as 0 when it is missing or of
// another type, and is then written back as 0 (nothing is written when the
// key cannot be opened).
DWORD ReadSettingsDwordOrZero(const char16_t* name);
// The same with another default, written back in the same cases.
DWORD ReadSettingsDword(const char16_t* name, DWORD fallback);
LONG WriteRegistryText(HKEY key, const char16_t* name, const char16_t* text);

}  // namespace velmar
