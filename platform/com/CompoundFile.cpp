/*
 * Converts between the bytes of a compound file and an in-memory tree of Entry objects, storages
 * holding children and streams holding data. For reading, Parse runs a Reader that validates the
 * header, loads the sector table (FAT), then the directory and the mini stream, and finally builds
 * the tree; each stage depends on the tables loaded before it. For writing, Serialize first counts
 * every kind of sector, then assigns sector numbers, and only then fills one output buffer. The
 * name helpers define how entries compare and which names are acceptable. Parsing accepts 512-byte
 * and 4096-byte sectors, while writing produces 512-byte sectors.
 */
#include "platform/com/CompoundFile.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace nimbrel::cfb {
namespace {

// These four marks sit at the top of the 32-bit range, so while following a chain the check
// against the table size rejects them as sector numbers.
constexpr uint32_t kDifSect = 0xFFFFFFFCu;
constexpr uint32_t kFatSect = 0xFFFFFFFDu;
constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr uint32_t kFreeSect = 0xFFFFFFFFu;
// Same value as kFreeSect but a different number space: it ends links between directory entries,
// not sectors.
constexpr uint32_t kNoStream = 0xFFFFFFFFu;
constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr size_t kHeaderSize = 512;
// The table starts at byte 76 and fills the header exactly: 76 + 109 * 4 = 512.
constexpr size_t kHeaderDifatEntries = 109;
constexpr size_t kEntrySize = 128;
constexpr uint32_t kMiniSectorSize = 64;
constexpr uint8_t kTypeStorage = 1;
constexpr uint8_t kTypeStream = 2;
constexpr uint8_t kTypeRoot = 5;
constexpr uint8_t kRed = 0;
constexpr uint8_t kBlack = 1;
constexpr size_t kMaxNesting = 256;

// The accessors assemble values byte by byte, low byte first, so they work at unaligned offsets
// and on hosts of either byte order.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  // Each byte is widened to unsigned before shifting; a promoted int shifted by 24 could run into
  // the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

GUID GetGuid(const uint8_t* p) {
  // The first three fields are stored low byte first, while the last eight bytes are a plain
  // sequence and are copied as they stand.
  GUID g{Get32(p), Get16(p + 4), Get16(p + 6), {}};
  std::memcpy(g.Data4, p + 8, 8);
  return g;
}
void PutGuid(uint8_t* p, const GUID& g) {
  Put32(p, g.Data1);
  Put16(p + 4, g.Data2);
  Put16(p + 6, g.Data3);
  std::memcpy(p + 8, g.Data4, 8);
}

// Rounds up: 513 bytes in 512-byte sectors give 2, and zero bytes give 0.
uint64_t DivUp(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Simple upper-case mapping for the scripts names are written in; other
// characters compare as they are.
char16_t UpperCase(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c == 0xB5) return 0x39C;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x131) return u'I';
    if (c == 0x17F) return u'S';
    if (c == 0x138 || c == 0x149) return c;
    // Pairs of capital and small letters sit side by side here, but two runs start on an odd code.
    // So 0x101 becomes 0x100, and 0x13A in an odd-capital run becomes 0x139.
    const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    const bool isLower = oddUpper ? (c % 2 == 0) : (c % 2 == 1);
    return isLower ? static_cast<char16_t>(c - 1) : c;
  }
  // The final sigma 0x3C2 shares its capital with 0x3C3, so it is mapped directly; subtracting
  // 0x20 would give 0x3A2, which is no letter.
  if (c >= 0x3B1 && c <= 0x3CB) return c == 0x3C2 ? char16_t(0x3A3) : static_cast<char16_t>(c - 0x20);
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return static_cast<char16_t>(c - 0x25);
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return static_cast<char16_t>(c - 0x3F);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return (c % 2 == 1) ? char16_t(c - 1) : c;
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 0x20);
  return c;
}

// ---------------------------------------------------------------- reading

class Reader {
 public:
  // Borrows the bytes without copying them; they must outlive the Reader. The usage maps are
  // consumed by a parse, so one Reader serves one Read.
  Reader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

  HRESULT Read(Entry& root) {
    // The order is fixed: the header locates the tables, the FAT is needed to follow the directory
    // chain, and the mini stream must be loaded before BuildTree reads small streams.
    if (HRESULT hr = ReadHeader(); FAILED(hr)) return hr;
    if (HRESULT hr = LoadFat(); FAILED(hr)) return hr;
    std::vector<uint32_t> dirSectors;
    if (HRESULT hr = FollowChain(firstDirectory_, 0, false, dirSectors); FAILED(hr)) return hr;
    // A directory of at least one sector guarantees that entry 0, the root, can be read below.
    if (dirSectors.empty()) return STG_E_DOCFILECORRUPT;
    directory_ = Gather(dirSectors);
    entryCount_ = directory_.size() / kEntrySize;
    const uint8_t* rootEntry = directory_.data();
    if (rootEntry[66] != kTypeRoot) return STG_E_DOCFILECORRUPT;
    if (HRESULT hr = LoadMiniStream(rootEntry); FAILED(hr)) return hr;
    return BuildTree(root);
  }

 private:
  HRESULT ReadHeader() {
    if (size_ < kHeaderSize || !HasSignature(bytes_, size_)) return STG_E_INVALIDHEADER;
    const uint16_t major = Get16(bytes_ + 26);
    const uint16_t shift = Get16(bytes_ + 30);
    if (Get16(bytes_ + 28) != 0xFFFE) return STG_E_INVALIDHEADER;
    // The shift is the base-two logarithm of the sector size: 9 gives 512 bytes and 12 gives 4096.
    // Each version is accepted with its own size only.
    if (!((major == 3 && shift == 9) || (major == 4 && shift == 12))) return STG_E_INVALIDHEADER;
    // The 6 is the mini sector shift, 2^6 = 64, matching kMiniSectorSize.
    if (Get16(bytes_ + 32) != 6 || Get32(bytes_ + 56) != kMiniStreamCutoff) return STG_E_INVALIDHEADER;
    version_ = major;
    sectorSize_ = 1u << shift;
    // The header takes up one whole sector's space, and a partial last sector counts. A 1600-byte
    // file with 512-byte sectors has DivUp(1088, 512) = 3 sectors.
    sectorCount_ = size_ > sectorSize_ ? DivUp(size_ - sectorSize_, sectorSize_) : 0;
    fatSectorCount_ = Get32(bytes_ + 44);
    firstDirectory_ = Get32(bytes_ + 48);
    firstMiniFat_ = Get32(bytes_ + 60);
    miniFatSectorCount_ = Get32(bytes_ + 64);
    firstDifat_ = Get32(bytes_ + 68);
    // Counts from the file are checked against its real size before they are used to reserve
    // memory or drive loops.
    if (fatSectorCount_ == 0 || fatSectorCount_ > sectorCount_) return STG_E_DOCFILECORRUPT;
    if (miniFatSectorCount_ > sectorCount_) return STG_E_DOCFILECORRUPT;
    used_.assign(sectorCount_, false);
    return S_OK;
  }

  // A sector's bytes; a last sector cut short by the end of the file reads
  // as zeros past the end. False when the sector lies past the end.
  bool CopySector(uint32_t sector, uint8_t* out) const {
    if (sector >= sectorCount_) return false;
    // Sector 0 follows the header, hence the + 1. Because sector is below sectorCount_, offset is
    // below size_ and the subtraction on the next line cannot wrap.
    const uint64_t offset = (static_cast<uint64_t>(sector) + 1) * sectorSize_;
    const uint64_t available = std::min<uint64_t>(sectorSize_, size_ - offset);
    std::memcpy(out, bytes_ + offset, available);
    std::memset(out + available, 0, sectorSize_ - available);
    return true;
  }

  // One map covers FAT, DIFAT, directory, mini FAT, mini stream and large streams, so two
  // structures that share a sector are reported as damage.
  bool Claim(uint32_t sector) {
    if (sector >= sectorCount_ || used_[sector]) return false;
    used_[sector] = true;
    return true;
  }

  HRESULT LoadFat() {
    std::vector<uint32_t> fatSectors;
    fatSectors.reserve(fatSectorCount_);
    for (size_t i = 0; i < kHeaderDifatEntries && fatSectors.size() < fatSectorCount_; ++i)
      fatSectors.push_back(Get32(bytes_ + 76 + 4 * i));
    std::vector<uint8_t> sector(sectorSize_);
    // The last word of a DIFAT sector links to the next one, leaving 127 entries in a 512-byte
    // sector and 1023 in a 4096-byte one.
    const size_t perDifat = sectorSize_ / 4 - 1;
    uint32_t difat = firstDifat_;
    while (fatSectors.size() < fatSectorCount_) {
      // Claim() refuses a sector seen before, so the walk ends.
      if (!Claim(difat) || !CopySector(difat, sector.data())) return STG_E_DOCFILECORRUPT;
      for (size_t i = 0; i < perDifat && fatSectors.size() < fatSectorCount_; ++i)
        fatSectors.push_back(Get32(sector.data() + 4 * i));
      difat = Get32(sector.data() + 4 * perDifat);
    }
    fat_.reserve(fatSectors.size() * (sectorSize_ / 4));
    // FAT sectors must be appended in list order, because an entry's position in fat_ is the
    // number of the sector it describes.
    for (uint32_t fs : fatSectors) {
      if (!Claim(fs) || !CopySector(fs, sector.data())) return STG_E_DOCFILECORRUPT;
      for (size_t i = 0; i < sectorSize_ / 4; ++i) fat_.push_back(Get32(sector.data() + 4 * i));
    }
    return S_OK;
  }

  // The sectors of a chain: exactly `count` of them when exact, else up to
  // the end-of-chain mark. Each sector may belong to one chain only, which
  // also ends any loop.
  HRESULT FollowChain(uint32_t start, uint64_t count, bool exact, std::vector<uint32_t>& sectors) {
    uint32_t sector = start;
    // In exact mode the link after the last wanted sector is not examined, so a chain longer than
    // count is accepted; one that ends early fails on the range check below.
    while (exact ? sectors.size() < count : sector != kEndOfChain) {
      if (sector >= fat_.size() || !Claim(sector)) return STG_E_DOCFILECORRUPT;
      sectors.push_back(sector);
      sector = fat_[sector];
    }
    return S_OK;
  }

  std::vector<uint8_t> Gather(const std::vector<uint32_t>& sectors) const {
    std::vector<uint8_t> out(sectors.size() * sectorSize_);
    for (size_t i = 0; i < sectors.size(); ++i) CopySector(sectors[i], out.data() + i * sectorSize_);
    return out;
  }

  uint64_t EntrySize(const uint8_t* entry) const {
    // Version 3 writers may leave garbage in the high half.
    return version_ == 3 ? Get32(entry + 120) : Get64(entry + 120);
  }

  // The root entry's start and size fields describe the mini stream, the container from which
  // small streams are cut in 64-byte pieces.
  HRESULT LoadMiniStream(const uint8_t* rootEntry) {
    std::vector<uint32_t> sectors;
    if (miniFatSectorCount_ > 0) {
      if (HRESULT hr = FollowChain(firstMiniFat_, miniFatSectorCount_, true, sectors); FAILED(hr)) return hr;
      const std::vector<uint8_t> bytes = Gather(sectors);
      miniFat_.resize(bytes.size() / 4);
      for (size_t i = 0; i < miniFat_.size(); ++i) miniFat_[i] = Get32(bytes.data() + 4 * i);
    }
    const uint64_t size = EntrySize(rootEntry);
    // miniStream_ and miniUsed_ stay empty here, so a non-empty small stream found later is
    // refused as corrupt.
    if (size == 0) return S_OK;
    if (size > size_) return STG_E_DOCFILECORRUPT;
    // The vector still holds the mini FAT's sectors, and an exact FollowChain counts what is
    // already in it.
    sectors.clear();
    if (HRESULT hr = FollowChain(Get32(rootEntry + 116), DivUp(size, sectorSize_), true, sectors); FAILED(hr))
      return hr;
    miniStream_ = Gather(sectors);
    // Sized from whole gathered sectors, a multiple of 64 bytes, so an index below this size
    // always has a full mini sector behind it.
    miniUsed_.assign(miniStream_.size() / kMiniSectorSize, false);
    return S_OK;
  }

  HRESULT ReadStream(uint32_t start, uint64_t size, std::vector<uint8_t>& out) {
    if (size == 0) return S_OK;
    // No stream can be larger than the file, so a damaged size field is caught before it becomes a
    // huge allocation.
    if (size > size_) return STG_E_DOCFILECORRUPT;
    out.resize(size);
    if (size >= kMiniStreamCutoff) {
      std::vector<uint32_t> sectors;
      if (HRESULT hr = FollowChain(start, DivUp(size, sectorSize_), true, sectors); FAILED(hr)) return hr;
      std::vector<uint8_t> buffer(sectorSize_);
      for (size_t i = 0; i < sectors.size(); ++i) {
        CopySector(sectors[i], buffer.data());
        const uint64_t at = i * static_cast<uint64_t>(sectorSize_);
        // Copies through a sector buffer because the last piece may be shorter: at size 5000 with
        // 512-byte sectors, the tenth sector supplies 5000 - 4608 = 392 bytes.
        std::memcpy(out.data() + at, buffer.data(), std::min<uint64_t>(sectorSize_, size - at));
      }
      return S_OK;
    }
    uint32_t sector = start;
    for (uint64_t at = 0; at < size; at += kMiniSectorSize) {
      // Checks the link against both the mini FAT and the mini stream, which may differ in length,
      // and refuses a mini sector used before, so a loop ends.
      if (sector >= miniFat_.size() || sector >= miniUsed_.size() || miniUsed_[sector]) return STG_E_DOCFILECORRUPT;
      miniUsed_[sector] = true;
      std::memcpy(out.data() + at, miniStream_.data() + static_cast<size_t>(sector) * kMiniSectorSize,
                  std::min<uint64_t>(kMiniSectorSize, size - at));
      sector = miniFat_[sector];
    }
    return S_OK;
  }

  // The name of a directory entry: its length field counts bytes with the
  // terminating zero, at most 64. A length the format does not allow, or an
  // empty name, is damage: such a name could not be written back as it is.
  static bool EntryName(const uint8_t* entry, std::u16string& name) {
    const uint16_t byteLength = Get16(entry + 64);
    if (byteLength < 2 || byteLength > 64 || byteLength % 2 != 0) return false;
    name.clear();
    // Leaves out the terminator: a length of 22 bytes is 11 units, so 10 characters are read.
    for (size_t i = 0; i + 1 < byteLength / 2u; ++i) {
      const char16_t c = Get16(entry + 2 * i);
      if (c == 0) break;
      name.push_back(c);
    }
    return !name.empty();
  }

  // Walks every storage's sibling tree without recursion; each entry may be
  // reached once, so a cycle or a shared subtree is damage.
  HRESULT BuildTree(Entry& root) {
    const uint8_t* rootEntry = directory_.data();
    root.kind = Entry::Kind::Storage;
    root.name.clear();
    root.clsid = GetGuid(rootEntry + 80);
    root.stateBits = Get32(rootEntry + 96);
    root.created = Get64(rootEntry + 100);
    root.modified = Get64(rootEntry + 108);
    root.children.clear();
    // Shared by all storages, so an entry claimed by two of them is caught as well. The root is
    // marked at once and cannot become its own descendant.
    std::vector<bool> seen(entryCount_, false);
    seen[0] = true;
    struct Pending {
      uint32_t child;
      Entry* storage;
      size_t depth;
    };
    std::vector<Pending> storages{{Get32(rootEntry + 76), &root, 0}};
    std::vector<uint32_t> pending;
    while (!storages.empty()) {
      // Copies the fields out, since pop_back destroys the element.
      const auto [top, parent, depth] = storages.back();
      storages.pop_back();
      // Trees are copied and freed recursively; no real file nests this deep.
      if (depth > kMaxNesting) return STG_E_DOCFILECORRUPT;
      // Starts over with this storage's top entry. From here on pending follows left and right
      // links, while child links go to storages.
      pending.assign(1, top);
      while (!pending.empty()) {
        const uint32_t id = pending.back();
        pending.pop_back();
        if (id == kNoStream) continue;
        if (id >= entryCount_ || seen[id]) return STG_E_DOCFILECORRUPT;
        seen[id] = true;
        const uint8_t* e = directory_.data() + static_cast<size_t>(id) * kEntrySize;
        const uint8_t type = e[66];
        if (type != kTypeStorage && type != kTypeStream) return STG_E_DOCFILECORRUPT;
        // Siblings are queued before the entry itself is handled, so an entry dropped as a
        // duplicate does not hide the rest of its tree.
        pending.push_back(Get32(e + 68));
        pending.push_back(Get32(e + 72));
        auto entry = std::make_shared<Entry>();
        if (!EntryName(e, entry->name)) return STG_E_DOCFILECORRUPT;
        entry->stateBits = Get32(e + 96);
        if (type == kTypeStream) {
          entry->kind = Entry::Kind::Stream;
          if (HRESULT hr = ReadStream(Get32(e + 116), EntrySize(e), entry->data); FAILED(hr)) return hr;
        } else {
          entry->kind = Entry::Kind::Storage;
          entry->clsid = GetGuid(e + 80);
          entry->created = Get64(e + 100);
          entry->modified = Get64(e + 108);
        }
        // A second entry of the same name cannot be reached by name; keep the
        // first, and walk the children of a storage only once it is in the tree.
        const uint32_t firstChild = Get32(e + 76);
        // Taken before entry is moved from. The raw pointer stays valid after insertion because
        // the tree owns the object, and it is not used when the insertion is refused.
        Entry* added = entry.get();
        const bool isStorage = entry->IsStorage();
        if (parent->children.emplace(entry->name, std::move(entry)).second && isStorage)
          storages.push_back({firstChild, added, depth + 1});
      }
    }
    return S_OK;
  }

  const uint8_t* bytes_;
  size_t size_;
  uint32_t version_ = 3;
  uint32_t sectorSize_ = 512;
  uint64_t sectorCount_ = 0;
  uint32_t fatSectorCount_ = 0;
  uint32_t firstDirectory_ = 0;
  uint32_t firstMiniFat_ = 0;
  uint32_t miniFatSectorCount_ = 0;
  uint32_t firstDifat_ = 0;
  std::vector<uint32_t> fat_;
  std::vector<uint32_t> miniFat_;
  // Marks sectors by file sector number, whereas miniUsed_ counts 64-byte pieces of the mini
  // stream; the two numberings are unrelated.
  std::vector<bool> used_;
  std::vector<bool> miniUsed_;
  std::vector<uint8_t> directory_;
  size_t entryCount_ = 0;
  std::vector<uint8_t> miniStream_;
};

// ---------------------------------------------------------------- writing

struct DirNode {
  // Borrowed from the tree being written, which must not change meanwhile. The node's index in the
  // vector is its directory id.
  const Entry* entry;
  uint32_t left = kNoStream;
  uint32_t right = kNoStream;
  uint32_t child = kNoStream;
  uint8_t color = kBlack;
  uint32_t start = kEndOfChain;
  uint64_t size = 0;
};

// Gives the depth of the deepest level in a balanced tree of n entries: 0 for one, 1 for two or
// three, 2 for four to seven.
int FloorLog2(size_t n) {
  int d = 0;
  while (n > 1) {
    n >>= 1;
    ++d;
  }
  return d;
}

// A balanced tree over the ids [lo, hi) in name order. All levels but the
// deepest are full; the deepest is red and the others black, so every path
// holds the same number of black entries and no red entry has a red child.
uint32_t BuildSiblingTree(std::vector<DirNode>& nodes, size_t lo, size_t hi, int depth, int redDepth) {
  if (lo >= hi) return kNoStream;
  // For ids [0, 4) the top is 2, with 1 and 3 below it and 0 under 1. Here redDepth is 2, so only
  // 0 is red. The depth > 0 test keeps the top black when it is the single entry.
  const size_t mid = lo + (hi - lo) / 2;
  nodes[mid].color = (depth > 0 && depth == redDepth) ? kRed : kBlack;
  nodes[mid].left = BuildSiblingTree(nodes, lo, mid, depth + 1, redDepth);
  nodes[mid].right = BuildSiblingTree(nodes, mid + 1, hi, depth + 1, redDepth);
  return static_cast<uint32_t>(mid);
}

}  // namespace

// Length decides first, so "b" sorts before "aa"; letters are compared, ignoring case, only
// between names of equal length. Two names that differ in case alone are equal.
int CompareNames(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    const char16_t x = UpperCase(a[i]);
    const char16_t y = UpperCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Stricter than IsReadableName, which lets the separators and punctuation refused here pass.
bool IsValidName(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char16_t c : name)
    if (c == u'/' || c == u'\\' || c == u':' || c == u'!' || c == 0) return false;
  return true;
}

bool IsReadableName(std::u16string_view name) {
  return !name.empty() && name.size() <= kMaxNameLength && name.find(u'\0') == std::u16string_view::npos;
}

// Copies the whole subtree recursively, so changes to the copy do not reach the source. The
// detached flag is not carried over.
std::shared_ptr<Entry> DeepCopy(const Entry& entry) {
  auto copy = std::make_shared<Entry>();
  copy->kind = entry.kind;
  copy->name = entry.name;
  copy->clsid = entry.clsid;
  copy->stateBits = entry.stateBits;
  copy->created = entry.created;
  copy->modified = entry.modified;
  copy->data = entry.data;
  for (const auto& [name, child] : entry.children) copy->children.emplace(name, DeepCopy(*child));
  return copy;
}

void Detach(Entry& entry) {
  // Uses a work list instead of recursion, so the depth of the tree does not load the call stack.
  // The entries stay linked to their parents; only the flag changes.
  std::vector<Entry*> work{&entry};
  while (!work.empty()) {
    Entry* e = work.back();
    work.pop_back();
    e->detached = true;
    for (auto& [name, child] : e->children) work.push_back(child.get());
  }
}

bool HasSignature(const uint8_t* bytes, size_t size) {
  return size >= sizeof(kSignature) && std::memcmp(bytes, kSignature, sizeof(kSignature)) == 0;
}

// Running out of memory becomes an error code instead of an exception. A failure while the tree is
// being built leaves root partly filled, so callers must check the result before using it.
HRESULT Parse(const uint8_t* bytes, size_t size, Entry& root) {
  try {
    return Reader(bytes, size).Read(root);
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

std::vector<uint8_t> Serialize(const Entry& root) {
  constexpr uint32_t kSectorSize = 512;
  constexpr uint32_t kPerSector = kSectorSize / 4;
  constexpr uint32_t kPerDifat = kPerSector - 1;

  // Directory entries: the root, then each storage's children side by side.
  std::vector<DirNode> nodes{DirNode{&root}};
  // The vector grows inside the loop, which makes this a breadth-first walk. Elements are reached
  // by index because push_back may move them.
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Entry* e = nodes[i].entry;
    if (!e->IsStorage() || e->children.empty()) continue;
    const size_t first = nodes.size();
    for (const auto& [name, child] : e->children) nodes.push_back(DirNode{child.get()});
    const size_t n = e->children.size();
    // Ids follow the iteration order of children, so the sibling tree is sorted only as far as
    // that container is.
    nodes[i].child = BuildSiblingTree(nodes, first, first + n, 0, FloorLog2(n));
  }

  // Streams under the cutoff go to the mini stream, the others to sectors.
  uint64_t miniSectors = 0;
  uint64_t streamSectors = 0;
  for (DirNode& node : nodes) {
    // Empty streams keep kEndOfChain and size zero and take up no sectors.
    if (node.entry->IsStorage() || node.entry->data.empty()) continue;
    node.size = node.entry->data.size();
    if (node.size < kMiniStreamCutoff) {
      // Numbers mini sectors in node order: a 100-byte stream takes two, so if it starts at 0 the
      // next small stream starts at 2.
      node.start = static_cast<uint32_t>(miniSectors);
      miniSectors += DivUp(node.size, kMiniSectorSize);
    } else {
      streamSectors += DivUp(node.size, kSectorSize);
    }
  }
  const uint64_t dirSectors = DivUp(nodes.size(), kSectorSize / kEntrySize);
  const uint64_t miniFatSectors = DivUp(miniSectors, kPerSector);
  const uint64_t miniStreamBytes = miniSectors * kMiniSectorSize;
  const uint64_t miniStreamSectors = DivUp(miniStreamBytes, kSectorSize);
  const uint64_t dataSectors = dirSectors + miniFatSectors + miniStreamSectors + streamSectors;
  uint64_t fatSectors = 0;
  uint64_t difatSectors = 0;
  // The FAT must also describe its own and the DIFAT's sectors, so the counts are recomputed until
  // they settle. With 128 data sectors the first pass gives 1, the second DivUp(129, 128) = 2, and
  // the third confirms 2.
  for (;;) {
    const uint64_t fat = DivUp(dataSectors + fatSectors + difatSectors, kPerSector);
    const uint64_t difat = fat > kHeaderDifatEntries ? DivUp(fat - kHeaderDifatEntries, kPerDifat) : 0;
    if (fat == fatSectors && difat == difatSectors) break;
    fatSectors = fat;
    difatSectors = difat;
  }
  const uint64_t total = fatSectors + difatSectors + dataSectors;

  // Entries beyond the last sector in use keep the free mark.
  std::vector<uint32_t> fat(fatSectors * kPerSector, kFreeSect);
  uint32_t next = 0;
  // Marks a run of table sectors with what they are. They need no links because the header and
  // DIFAT list FAT sectors by number and DIFAT sectors link to each other.
  auto place = [&](uint64_t count, uint32_t mark) {
    const uint32_t first = next;
    for (uint64_t i = 0; i < count; ++i, ++next) fat[next] = mark;
    return first;
  };
  // Allocates consecutive sectors, each pointing to the next. Three sectors starting at 5 give the
  // entries 6, 7 and the end mark; a count of zero allocates nothing.
  auto chain = [&](uint64_t count) {
    if (count == 0) return kEndOfChain;
    const uint32_t first = next;
    for (uint64_t i = 0; i < count; ++i, ++next) fat[next] = (i + 1 == count) ? kEndOfChain : next + 1;
    return first;
  };
  // These calls define the file layout, since each one advances next. Together they hand out
  // exactly total sectors, the figure that sizes the buffer.
  const uint32_t firstFat = place(fatSectors, kFatSect);
  const uint32_t firstDifat = difatSectors ? place(difatSectors, kDifSect) : kEndOfChain;
  const uint32_t firstDir = chain(dirSectors);
  const uint32_t firstMiniFat = chain(miniFatSectors);
  const uint32_t firstMiniStream = chain(miniStreamSectors);
  for (DirNode& node : nodes)
    if (node.size >= kMiniStreamCutoff) node.start = chain(DivUp(node.size, kSectorSize));
  // Must follow the loop above: a root size at or over the cutoff would otherwise earn the root a
  // second chain.
  nodes[0].start = firstMiniStream;
  nodes[0].size = miniStreamBytes;

  // One extra sector holds the header. The zero fill also supplies the padding after names and
  // after short last sectors.
  std::vector<uint8_t> out((total + 1) * kSectorSize, 0);
  auto sectorAt = [&](uint64_t sector) { return out.data() + (sector + 1) * kSectorSize; };

  uint8_t* h = out.data();
  std::memcpy(h, kSignature, sizeof(kSignature));
  // Fixed header fields, chosen to agree with what ReadHeader demands: version 3, the byte order
  // mark 0xFFFE, sector shift 9 and mini sector shift 6.
  Put16(h + 24, 0x003E);
  Put16(h + 26, 3);
  Put16(h + 28, 0xFFFE);
  Put16(h + 30, 9);
  Put16(h + 32, 6);
  Put32(h + 44, static_cast<uint32_t>(fatSectors));
  Put32(h + 48, firstDir);
  Put32(h + 56, kMiniStreamCutoff);
  Put32(h + 60, firstMiniFat);
  Put32(h + 64, static_cast<uint32_t>(miniFatSectors));
  Put32(h + 68, firstDifat);
  Put32(h + 72, static_cast<uint32_t>(difatSectors));
  for (size_t i = 0; i < kHeaderDifatEntries; ++i)
    Put32(h + 76 + 4 * i, i < fatSectors ? firstFat + static_cast<uint32_t>(i) : kFreeSect);

  for (uint64_t d = 0; d < difatSectors; ++d) {
    uint8_t* s = sectorAt(firstDifat + d);
    for (uint32_t i = 0; i < kPerDifat; ++i) {
      // Continues where the header list stops. With 110 FAT sectors, index 109 lands in the first
      // word of the first DIFAT sector and the other 126 words are marked free.
      const uint64_t index = kHeaderDifatEntries + d * kPerDifat + i;
      Put32(s + 4 * i, index < fatSectors ? firstFat + static_cast<uint32_t>(index) : kFreeSect);
    }
    Put32(s + 4 * kPerDifat, d + 1 < difatSectors ? firstDifat + static_cast<uint32_t>(d + 1) : kEndOfChain);
  }
  // FAT sectors are consecutive, so the table can be written as one run from the first.
  for (uint64_t i = 0; i < fat.size(); ++i) Put32(sectorAt(firstFat) + 4 * i, fat[i]);

  // Directory: written sector by sector, since its sectors are consecutive.
  for (uint64_t slot = 0; slot < dirSectors * (kSectorSize / kEntrySize); ++slot) {
    uint8_t* p = sectorAt(firstDir) + slot * kEntrySize;
    // Set for unused slots too, where zero would read as a link to entry 0. Five nodes occupy two
    // sectors, leaving three such slots.
    Put32(p + 68, kNoStream);
    Put32(p + 72, kNoStream);
    Put32(p + 76, kNoStream);
    if (slot >= nodes.size()) continue;
    const DirNode& node = nodes[slot];
    const Entry& e = *node.entry;
    const std::u16string_view name = slot == 0 ? std::u16string_view(u"Root Entry") : std::u16string_view(e.name);
    const size_t units = std::min(name.size(), kMaxNameLength);
    for (size_t i = 0; i < units; ++i) Put16(p + 2 * i, name[i]);
    // Counts bytes including the terminator, as EntryName expects: "Root Entry" has 10 units and
    // is stored as 22.
    Put16(p + 64, static_cast<uint16_t>((units + 1) * 2));
    p[66] = slot == 0 ? kTypeRoot : e.IsStorage() ? kTypeStorage : kTypeStream;
    p[67] = node.color;
    Put32(p + 68, node.left);
    Put32(p + 72, node.right);
    Put32(p + 76, node.child);
    if (e.IsStorage()) PutGuid(p + 80, e.clsid);
    Put32(p + 96, e.stateBits);
    if (e.IsStorage()) {
      Put64(p + 100, slot == 0 ? 0 : e.created);
      Put64(p + 108, e.modified);
    }
    // The root is a storage, yet it carries the mini stream's start and size; other storages write
    // zeros in both fields.
    const bool hasData = slot == 0 || !e.IsStorage();
    Put32(p + 116, hasData ? node.start : 0);
    Put64(p + 120, hasData ? node.size : 0);
  }

  // Marks the whole mini FAT free first, so the words after the last small stream are right
  // without further work.
  for (uint64_t i = 0; i < miniFatSectors * kPerSector; ++i) Put32(sectorAt(firstMiniFat) + 4 * i, kFreeSect);
  for (const DirNode& node : nodes) {
    // The root now has a size but owns no data of its own, so the storage test has to skip it.
    if (node.entry->IsStorage() || node.size == 0) continue;
    const std::vector<uint8_t>& data = node.entry->data;
    if (node.size < kMiniStreamCutoff) {
      const uint64_t count = DivUp(node.size, kMiniSectorSize);
      // Links the stream's mini sectors: 100 bytes starting at 3 write 4 into entry 3 and the end
      // mark into entry 4.
      for (uint64_t i = 0; i < count; ++i)
        Put32(sectorAt(firstMiniFat) + 4 * (node.start + i),
              i + 1 == count ? kEndOfChain : node.start + static_cast<uint32_t>(i + 1));
      std::memcpy(sectorAt(firstMiniStream) + static_cast<uint64_t>(node.start) * kMiniSectorSize, data.data(),
                  data.size());
    } else {
      // A single copy is enough because chain gave the stream consecutive sectors.
      std::memcpy(sectorAt(node.start), data.data(), data.size());
    }
  }
  return out;
}

}  // namespace nimbrel::cfb
