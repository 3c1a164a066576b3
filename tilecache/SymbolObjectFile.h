#pragma once
// "sc%08x.dat": a compound file whose stream "Symbol" holds one symbol
// object through the object stream (saved with version -1), so that another
// run can draw a table's symbols without the layer's renderer.
#include "platform/com/ComTypes.h"
#include "platform/plinthos/String.h"

namespace tables {
// False when the file cannot be made or the symbol does not persist or
// commit (a symbol without the stream interface leaves an empty file).
bool SaveSymbolObjectFile(const String& path, IUnknown* symbol);
// The symbol of such a file, a new reference; null when the file is not a
// compound file, has no "Symbol" stream, does not load, or holds an object
// that is not a marker, line, fill or layered symbol. These files may come
// from another process or machine: nothing is trusted.
IUnknown* LoadSymbolObjectFile(const String& path);
}  // namespace tables
