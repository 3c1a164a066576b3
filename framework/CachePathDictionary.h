#pragma once
// The cache path dictionary: long sub-paths below the cache folder become
// chains of short names, remembered in "<cache>\Dictionary" so that the same
// sub-path maps to the same short path every time, in every process.
//
// The sub-path is cut into pieces of at most `limit` characters (limit =
// max(pathLimit - length of the cache path, 26), then reduced by each short
// name's length, never below 26); a piece never ends in '*' (the '*' stays
// for the next piece). Each piece has one entry file in the dictionary
// folder holding its short name:
//   - GUID form: 25 characters of "0123456789ABCDEFGHIJKLMNOPQRSTUV", the
//     first 125 bits of a new GUID (bytes in the order of its text form, most
//     significant bit first, five bits a character), then '_';
//   - temporary-file form: the name (without folder and extension) of a new
//     empty file "CAC<hex>.tmp" in the dictionary folder, then '_'.
//
// Entry file names. A piece comes from layer data and may hold separators,
// "..", or anything else, so it is never used as a file name directly:
// ASCII letters, digits, '-', '_', ' ' and '.' (except a leading '.') stand
// for themselves, every other UTF-16 unit is written "%XXXX" (four upper-case
// hex digits). The encoding is one-to-one, so two pieces never share an
// entry. When the encoded name would exceed 240 characters it is replaced by
// '#' followed by 32 hex digits of a 128-bit hash of the piece ('#' never
// occurs in the escaped form); such entries hold their piece as well (below),
// which is compared on every load, so that a hash collision fails the call
// instead of sharing a short name.
//
// Entry file content: String persistence (u32 length, UTF-16LE units) of the
// short name, followed by the same for the piece. A file with only the short
// name is accepted (and not checked against the piece).
//
// New entries are written to a temporary file in the dictionary folder and
// moved to their name without replacing: when another process stored the
// same piece first, its short name is taken instead, so that every process
// agrees on every piece.
//
// Failures fail the call and leave the sub-path unchanged: an entry that
// cannot be read or written, a stored name that is not a plain short name
// (1 to 64 letters, digits, '_' or '-'), an entry whose stored piece differs,
// or a memory stream object that cannot be created.
#include <cstdint>

#include "platform/com/ComTypes.h"
#include "platform/plinthos/String.h"

namespace velmar {

struct CachePathDictionarySettings {
  String cachePath;          // the disk cache folder (not empty)
  int64_t pathLimit = 222;   // path length budget
  bool useGuidNames = true;  // GUID form, else temporary-file form
};

// S_FALSE (unchanged) when the sub-path is not longer than the first limit;
// S_OK with *subPath replaced by a new BSTR (the old one freed); E_POINTER for
// a null pointer; a failure as described above.
HRESULT ShortenCachePath(const CachePathDictionarySettings& settings, BSTR* subPath);

// The entry file name of a piece (see above).
String DictionaryEntryName(const String& piece);
// The GUID form of a short name for guid.
String GuidShortName(const GUID& guid);

}  // namespace velmar
