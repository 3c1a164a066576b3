#pragma once
// The compound file format (the published "Compound File Binary File Format",
// [MS-CFB]) as a tree in memory: Parse turns the bytes of a file into a tree
// of storages and streams, Serialize turns a tree into the bytes of a new
// file. The storage objects (Storage.h) work on the tree and write it whole.
//
// Reading accepts version 3 (512-byte sectors) and version 4 (4096-byte
// sectors). Every walk over a sector chain, the DIFAT and the directory is
// bounded by the file's size and checked for loops, cross-linked sectors,
// sectors past the end and sizes larger than their chains, so that damaged
// input gives an error code and never a crash or an endless loop. Storages
// nested deeper than 256 levels are refused as damage too (trees are copied
// and freed recursively; no real file comes near).
//
// Writing always makes version 3: the FAT with as many DIFAT sectors as it
// needs, streams under the 4096-byte cutoff in the mini stream, and each
// storage's children as a balanced red-black tree in name order.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/ComTypes.h"

namespace nimbrel::cfb {

inline constexpr size_t kMaxNameLength = 31;        // UTF-16 units, without the NUL
inline constexpr uint32_t kMiniStreamCutoff = 4096;  // smaller streams go to the mini stream
inline constexpr uint64_t kMaxStreamSize = 0xFFFFFFFFu;  // version 3 keeps 32-bit sizes

// The format's order of names: shorter names first, names of equal length
// compared unit by unit after upper-casing (simple case mapping of Latin,
// Greek and Cyrillic letters). Two names that compare equal are the same
// element.
int CompareNames(std::u16string_view a, std::u16string_view b);
struct NameLess {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const { return CompareNames(a, b) < 0; }
};

// 1 to 31 units, none of them '/', '\', ':' or '!': a name we create.
bool IsValidName(std::u16string_view name);
// 1 to 31 units without a NUL: any name the reader takes from a file
// (files written elsewhere may hold the characters we do not create).
bool IsReadableName(std::u16string_view name);

struct Entry {
  enum class Kind : uint8_t { Storage = 1, Stream = 2 };

  Kind kind = Kind::Storage;
  std::u16string name;         // empty for the root
  CLSID clsid{};               // storages only
  uint32_t stateBits = 0;
  uint64_t created = 0;        // FILETIME ticks; storages only
  uint64_t modified = 0;
  std::vector<uint8_t> data;   // streams only
  std::map<std::u16string, std::shared_ptr<Entry>, NameLess> children;  // storages only
  // Set once the entry is no longer part of its tree (destroyed, or thrown
  // away by a revert): objects still holding it answer STG_E_REVERTED.
  bool detached = false;

  bool IsStorage() const { return kind == Kind::Storage; }
};

// A copy of the entry and everything below it (never detached).
std::shared_ptr<Entry> DeepCopy(const Entry& entry);
// Marks the entry and everything below it detached.
void Detach(Entry& entry);

// The file starts with the compound file signature.
bool HasSignature(const uint8_t* bytes, size_t size);

// Fills root (a storage) from a whole file. STG_E_INVALIDHEADER when the
// header is not one of a compound file, STG_E_DOCFILECORRUPT for damage
// below it, STG_E_INSUFFICIENTMEMORY when memory runs out.
HRESULT Parse(const uint8_t* bytes, size_t size, Entry& root);

// The version 3 file for the tree. Throws std::bad_alloc when memory runs out;
// streams larger than kMaxStreamSize must have been refused before.
std::vector<uint8_t> Serialize(const Entry& root);

}  // namespace nimbrel::cfb
