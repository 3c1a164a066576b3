#pragma once
// Files that are either whole or absent: the bytes go to a temporary file
// in the same folder, every write is checked, and only a complete file is
// renamed over the target. A reader therefore never sees a partial file,
// and a failed write (a full disk) leaves the old file, or none, in place.
// The temporary file is not synced to the disk: a crash may lose the new
// file, but never leaves a truncated one under the target's name.
#include <cstddef>
#include <string_view>

// Writes one or more byte blocks as the whole file at path ('\' or '/'
// separators). False when any step fails; the temporary file is removed.
bool WriteWholeFile(std::u16string_view path, const void* bytes, size_t size);
bool WriteWholeFile(std::u16string_view path, const void* head, size_t headSize, const void* body, size_t bodySize);
