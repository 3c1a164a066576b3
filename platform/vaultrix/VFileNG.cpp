/*
 * Keeps an append-only record file behind an in-memory index from id to payload position. Create
 * writes a fresh header, while Open lets Scan check the header and rebuild the index by walking
 * the entries; one of them must succeed before records can be used. Appends then go to m_end, and
 * reads look up the index, fetch by position and check the CRC again.
 */
#include "platform/vaultrix/VFileNG.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/windows/Utf.h"

namespace {

constexpr char kMagic[8] = {'V', 'F', 'I', 'L', 'E', 'N', 'G', '1'};
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kEntryHeaderSize = 16;

// CRC-32 of data continuing from crc (0 for a fresh one).
uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc = 0) {
  // Built once, on the first call; initialising a function-local static is thread-safe, so objects
  // on several threads can share it.
  static const auto table = [] {
    struct T {
      uint32_t v[256];
    } t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t.v[i] = c;
    }
    return t;
  }();
  // Undoes the final inversion of the previous call, so that chained pieces give the CRC of the
  // whole.
  uint32_t c = crc ^ 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table.v[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool ReadAt(int fd, void* buffer, size_t n, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    // Zero means end of file; a short record is a failure, since callers need all n bytes.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

bool WriteAt(int fd, const void* buffer, size_t n, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

// Whether the n bytes at offset have the CRC crc (read in pieces, so that a
// large record never needs its whole size in memory).
bool CrcMatches(int fd, uint64_t offset, uint32_t n, uint32_t crc) {
  uint8_t piece[65536];
  // Also the CRC of no bytes, so an empty record stored with CRC 0 matches without a read.
  uint32_t c = 0;
  while (n > 0) {
    const uint32_t k = n < sizeof piece ? n : static_cast<uint32_t>(sizeof piece);
    if (!ReadAt(fd, piece, k, offset)) return false;
    c = Crc32(piece, k, c);
    offset += k;
    n -= k;
  }
  return c == crc;
}

}  // namespace

VFileNG::VFileNG(const char16_t* path) : m_path(nimbrel::win::Utf16ToUtf8(path)) {
  for (char& c : m_path)
    if (c == '\\') c = '/';
}

VFileNG::~VFileNG() { Close(false); }

bool VFileNG::Open(int mode, bool) {
  Close(false);
  const int fd = ::open(m_path.c_str(), (mode == 1 ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return false;
  m_fd = fd;
  m_mode = mode;
  if (!Scan()) {
    Close(false);
    return false;
  }
  return true;
}

bool VFileNG::Create(int mode, bool failIfExists, int, bool) {
  Close(false);
  // With O_EXCL an existing file makes open fail before O_TRUNC can empty it.
  const int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | (failIfExists ? O_EXCL : 0);
  const int fd = ::open(m_path.c_str(), flags, 0644);
  if (fd < 0) return false;
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof(kMagic));
  Put32(header + 8, kHeaderSize);
  Put32(header + 12, kVersion);
  if (!WriteAt(fd, header, sizeof(header), 0)) {
    ::close(fd);
    return false;
  }
  m_fd = fd;
  m_mode = mode == 0 ? 1 : mode;  // a new file is written
  m_end = kHeaderSize;
  m_fileSize = kHeaderSize;
  m_index.clear();
  return true;
}

void VFileNG::Close(bool) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  // GetRecordLength and GetRecordCount don't look at m_fd, so stale entries would still be
  // reported after closing.
  m_index.clear();
  m_end = 0;
}

bool VFileNG::DeleteFileW() {
  Close(false);
  return ::unlink(m_path.c_str()) == 0;
}

bool VFileNG::Scan() {
  struct stat st;
  if (::fstat(m_fd, &st) != 0) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  uint8_t header[kHeaderSize];
  if (size < kHeaderSize || !ReadAt(m_fd, header, kHeaderSize, 0)) return false;
  if (std::memcmp(header, kMagic, sizeof(kMagic)) != 0 || Get32(header + 12) != kVersion) return false;
  // Entries start where the file's own header size says, so a longer header is stepped over.
  const uint32_t headerSize = Get32(header + 8);
  if (headerSize < kHeaderSize || headerSize > size) return false;
  m_index.clear();
  uint64_t pos = headerSize;
  // Appends go after the last entry that counts: whatever follows it (a
  // truncated entry, an entry whose bytes were never all written) is the
  // remains of a crash, cut off before the next append so that its bytes
  // can never be read as entries.
  m_end = pos;
  while (pos + kEntryHeaderSize <= size) {
    uint8_t entry[kEntryHeaderSize];
    if (!ReadAt(m_fd, entry, kEntryHeaderSize, pos)) break;
    const auto id = static_cast<int64_t>(Get64(entry));
    const uint32_t length = Get32(entry + 8);
    const uint32_t crc = Get32(entry + 12);
    const uint64_t payload = pos + kEntryHeaderSize;
    // The loop condition ensures payload <= size, so the subtraction cannot wrap. In a 100-byte
    // file an entry at 32 has its payload at 48 and may hold at most 52 bytes.
    if (length > size - payload) break;  // truncated last entry
    pos = payload + length;
    // An entry counts only when its payload has its CRC.
    if (!CrcMatches(m_fd, payload, length, crc)) continue;
    m_index[id] = Entry{payload, length, crc};
    // Not moved for a damaged entry, but a later good one carries it past, so damaged bytes in the
    // middle stay in the file and only a bad tail is cut.
    m_end = pos;
  }
  m_fileSize = size;
  return true;
}

bool VFileNG::InsertRecordWithId(int64_t id, const void* bytes, uint32_t length) {
  if (m_fd < 0 || m_mode != 1 || (bytes == nullptr && length != 0)) return false;
  uint8_t entry[kEntryHeaderSize];
  const uint32_t crc = Crc32(static_cast<const uint8_t*>(bytes), length);
  Put64(entry, static_cast<uint64_t>(id));
  Put32(entry + 8, length);
  Put32(entry + 12, crc);
  // Equal after a successful append, so the cut is made only when a scan found a tail or a write
  // failed.
  if (m_fileSize != m_end) {
    if (::ftruncate(m_fd, static_cast<off_t>(m_end)) != 0) return false;
    m_fileSize = m_end;
  }
  // A write that fails part-way leaves bytes past the end: cut them first
  // next time.
  m_fileSize = UINT64_MAX;
  if (!WriteAt(m_fd, entry, sizeof(entry), m_end)) return false;
  if (length > 0 && !WriteAt(m_fd, bytes, length, m_end + kEntryHeaderSize)) return false;
  // Indexed only after header and payload are both written, so a failed append leaves the id's
  // earlier record readable. In a new file a 10-byte record has its header at 32 and its payload
  // at 48, and m_end becomes 58.
  m_index[id] = Entry{m_end + kEntryHeaderSize, length, crc};
  m_end += kEntryHeaderSize + length;
  m_fileSize = m_end;
  return true;
}

bool VFileNG::ReadRecord(int64_t id, void* buffer, uint32_t capacity, uint32_t* length) {
  if (length != nullptr) *length = 0;
  if (m_fd < 0) return false;
  auto it = m_index.find(id);
  if (it == m_index.end()) return false;
  const Entry& e = it->second;
  // A null buffer counts as too small for a non-empty record, so null with capacity 0 asks for the
  // size.
  if (e.length > capacity || (buffer == nullptr && e.length != 0)) {
    if (length != nullptr) *length = e.length;
    return false;
  }
  if (e.length > 0 && !ReadAt(m_fd, buffer, e.length, e.offset)) return false;
  // On a mismatch the buffer already holds the damaged bytes, while *length is still 0.
  if (Crc32(static_cast<const uint8_t*>(buffer), e.length) != e.crc) return false;
  if (length != nullptr) *length = e.length;
  return true;
}

uint32_t VFileNG::GetRecordLength(int64_t id) const {
  auto it = m_index.find(id);
  // A stored empty record also gives 0; ReadRecord returns true for it and false for a missing
  // one.
  return it == m_index.end() ? 0 : it->second.length;
}

// Appends don't sync by themselves, so their bytes may sit in the system's cache until this
// succeeds.
bool VFileNG::Flush() { return m_fd >= 0 && ::fdatasync(m_fd) == 0; }
