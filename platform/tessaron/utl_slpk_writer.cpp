/*
 * Writes a package as a ZIP file of stored, uncompressed entries. append reserves a range of the
 * file under the mutex and then writes it without the lock, so several threads can add entries at
 * once; writing_ counts the writes under way. finish waits for them, adds metadata.json when it is
 * absent, then the hash index, the central directory and the end records, and closes the file. A
 * failed write sets failed_, which makes later appends and finish fail. A package that is
 * abandoned, or whose finish fails, is deleted from disk.
 */
#include "platform/tessaron/utl_slpk_writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/tessaron/utl_md5.h"

namespace i3slib::utl {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr uint16_t kUtf8Flag = 0x0800;
// In a 32-bit ZIP field this value means that the real one stands in the zip64 data. A size or
// offset equal to it therefore needs zip64 too, which is why the tests use >=.
constexpr uint32_t k32 = 0xFFFFFFFFu;
constexpr char kHashName[] = "@specialIndexFileHASH128@";
// 1 January 2000, 00:00: packages are reproducible byte for byte.
constexpr uint16_t kDosTime = 0;
constexpr uint16_t kDosDate = (20 << 9) | (1 << 5) | 1;

// Collects record fields low byte first, whatever the byte order of the machine: u16(0x1234)
// appends 34 12.
struct Bytes {
  std::vector<uint8_t> b;
  void u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void str(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
};

uint32_t Crc(const char* bytes, uint64_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    // zlib takes the length as a uInt, so large content is fed in pieces of at most 1 GiB. Empty
    // content gives 0.
    const uInt n = static_cast<uInt>(std::min<uint64_t>(size, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes), n);
    bytes += n;
    size -= n;
  }
  return static_cast<uint32_t>(crc);
}

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 names outside ASCII
// keep their value in the hash.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::shared_ptr<Slpk_writer> Slpk_writer::create(const std::string& path) {
  std::shared_ptr<Slpk_writer> w(new Slpk_writer(path));
  if (!w->open()) return nullptr;
  return w;
}

Slpk_writer::Slpk_writer(std::string path) : path_(std::move(path)) {}

Slpk_writer::~Slpk_writer() {
  // A package never finished is not a package.
  if (fd_ >= 0) abandon();
}

// O_TRUNC empties an existing file at this path right away, before any entry is written.
bool Slpk_writer::open() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

std::string Slpk_writer::map_name(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) out += c == '\\' ? '/' : c;
  size_t start = 0;
  while (start < out.size() && out[start] == '/') ++start;
  out.erase(0, start);
  if (out.empty() || out.size() > 0xFFFF) return {};
  size_t partStart = 0;
  // Runs one step past the end so that the last part, which no slash closes, is checked as well.
  for (size_t i = 0; i <= out.size(); ++i) {
    if (i < out.size()) {
      const auto u = static_cast<unsigned char>(out[i]);
      if (u < 0x20 || u == 0x7F) return {};
      if (out[i] != '/') continue;
    }
    const std::string_view part(out.data() + partStart, i - partStart);
    if (part.empty() || part == "." || part == "..") return {};
    partStart = i + 1;
  }
  return out;
}

// Writes head and body one after the other at offset, without moving a shared file position, so
// calls for different ranges can run at once. The system may write less than asked, so the loop
// goes on with what is left.
bool Slpk_writer::write_at(uint64_t offset, const std::vector<uint8_t>& head, const char* body, uint64_t n) {
  size_t headLeft = head.size();
  const uint8_t* h = head.data();
  while (headLeft > 0 || n > 0) {
    iovec parts[2];
    int count = 0;
    if (headLeft > 0) parts[count++] = {const_cast<uint8_t*>(h), headLeft};
    if (n > 0) parts[count++] = {const_cast<char*>(body), static_cast<size_t>(std::min<uint64_t>(n, 1u << 30))};
    const ssize_t done = ::pwritev(fd_, parts, count, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    auto d = static_cast<uint64_t>(done);
    offset += d;
    // Splits the written bytes between the two parts: with a head of 50 and a body of 100, a write
    // of 70 uses up the head and leaves 80 bytes of body.
    const size_t fromHead = static_cast<size_t>(std::min<uint64_t>(d, headLeft));
    h += fromHead;
    headLeft -= fromHead;
    d -= fromHead;
    body += d;
    n -= d;
  }
  return true;
}

// The caller holds the mutex. Moving position_ past header and content gives the entry a range of
// its own: 10 bytes named a.txt take 30 + 5 + 10 = 45.
void Slpk_writer::reserve_locked(const std::string& zipName, uint64_t size, uint32_t crc,
                                 std::vector<uint8_t>* header, uint64_t* offset) {
  Entry e;
  e.name = zipName;
  e.size = size;
  e.crc = crc;
  e.offset = position_;
  e.zip64 = size >= k32 || position_ >= k32;
  Bytes h;
  h.u32(kLocalSig);
  h.u16(e.zip64 ? 45 : 20);
  h.u16(kUtf8Flag);
  h.u16(0);  // stored
  h.u16(kDosTime);
  h.u16(kDosDate);
  h.u32(e.crc);
  h.u32(size >= k32 ? k32 : static_cast<uint32_t>(size));
  h.u32(size >= k32 ? k32 : static_cast<uint32_t>(size));
  h.u16(static_cast<uint16_t>(zipName.size()));
  // The extra field takes 20 bytes: two 16-bit words and two 64-bit sizes.
  h.u16(size >= k32 ? 20 : 0);
  h.str(zipName);
  if (size >= k32) {
    h.u16(0x0001);
    h.u16(16);
    h.u64(size);
    h.u64(size);
  }
  *offset = position_;
  position_ += h.b.size() + size;
  *header = std::move(h.b);
  // A name added again takes over the earlier directory slot. The old bytes stay in the file, but
  // the directory no longer lists them.
  const auto found = index_.find(zipName);
  if (found != index_.end()) {
    entries_[found->second] = std::move(e);
  } else {
    index_.emplace(zipName, entries_.size());
    entries_.push_back(std::move(e));
  }
}

// For finish, which already holds the mutex: append would lock it again, and it refuses the index
// name.
bool Slpk_writer::write_entry_locked(const std::string& zipName, const char* bytes, uint64_t size) {
  std::vector<uint8_t> header;
  uint64_t at = 0;
  reserve_locked(zipName, size, Crc(bytes, size), &header, &at);
  if (!write_at(at, header, bytes, size)) return failed_.store(true), false;
  return true;
}

// Callers hold the mutex, so no new write can be counted meanwhile. The value is read again after
// each wake-up, because a change alone does not mean it has reached 0.
void Slpk_writer::wait_idle() {
  for (int n = writing_.load(); n != 0; n = writing_.load()) writing_.wait(n);
}

bool Slpk_writer::append(const std::string& name, const char* bytes, int size, int, int) {
  if (size < 0 || (size > 0 && !bytes)) return false;
  const std::string zipName = map_name(name);
  if (zipName.empty() || zipName == kHashName) return false;
  const char* content = bytes ? bytes : "";
  // The checksum needs no lock: writers on other threads go on meanwhile.
  const uint32_t crc = Crc(content, static_cast<uint64_t>(size));
  std::vector<uint8_t> header;
  uint64_t at = 0;
  {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || failed_ || closed_) return false;
    reserve_locked(zipName, static_cast<uint64_t>(size), crc, &header, &at);
    // Collects the node names for nodeCount: nodes/12/shared.json adds 12. A name without a second
    // slash adds nothing.
    if (zipName.rfind("nodes/", 0) == 0) {
      const size_t slash = zipName.find('/', 6);
      if (slash != std::string::npos) nodes_.insert(zipName.substr(6, slash - 6));
    }
    // Raised before the lock is released; otherwise finish could see no write under way and close
    // the file during this one.
    ++writing_;
  }
  // The entry's room is its own: written without the lock.
  const bool ok = write_at(at, header, content, static_cast<uint64_t>(size));
  if (!ok) failed_.store(true);
  // The failure is recorded before the count drops, so finish sees it once its wait is over.
  if (writing_.fetch_sub(1) == 1) writing_.notify_all();
  return ok;
}

bool Slpk_writer::finish() {
  std::lock_guard lock(mutex_);
  wait_idle();
  if (fd_ < 0 || closed_) return false;
  if (!failed_ && index_.find("metadata.json") == index_.end()) {
    const std::string meta = "{\"folderPattern\":\"BASIC\",\"archiveCompressionType\":\"STORE\","
                             "\"resourceCompressionType\":\"GZIP\",\"I3SVersion\":\"1.7\",\"nodeCount\":" +
                             std::to_string(nodes_.size()) + "}";
    write_entry_locked("metadata.json", meta.data(), meta.size());
  }
  if (!failed_) {
    std::vector<std::pair<std::array<uint8_t, 16>, uint64_t>> hashes;
    hashes.reserve(entries_.size());
    for (const Entry& e : entries_) hashes.emplace_back(md5(Lower(e.name)), e.offset);
    auto key = [](const std::array<uint8_t, 16>& h, int half) {
      uint64_t v = 0;
      // Reads eight digest bytes with the last as the most significant. The index is therefore
      // sorted by two little-endian numbers, which differs from comparing the digests byte by
      // byte.
      for (int i = 7; i >= 0; --i) v = (v << 8) | h[8 * half + i];
      return v;
    };
    std::sort(hashes.begin(), hashes.end(), [&](const auto& a, const auto& b) {
      const uint64_t a0 = key(a.first, 0), b0 = key(b.first, 0);
      return a0 != b0 ? a0 < b0 : key(a.first, 1) < key(b.first, 1);
    });
    Bytes table;
    for (const auto& [h, offset] : hashes) {
      table.b.insert(table.b.end(), h.begin(), h.end());
      table.u64(offset);
    }
    // The table has 24 bytes an entry, 16 of digest and 8 of offset. It was built before this
    // call, so it covers metadata.json but not itself.
    write_entry_locked(kHashName, reinterpret_cast<const char*>(table.b.data()), table.b.size());
  }
  // The central directory and the end records go out in one write.
  const uint64_t cdOffset = position_;
  Bytes tail;
  for (const Entry& e : entries_) {
    if (failed_) break;
    const bool bigSize = e.size >= k32;
    const bool bigOffset = e.offset >= k32;
    Bytes extra;
    // The extra field holds just the values that do not fit, sizes before offset, as readers
    // expect: an offset alone takes 8 bytes, all three 24.
    if (bigSize || bigOffset) {
      extra.u16(0x0001);
      extra.u16(static_cast<uint16_t>((bigSize ? 16 : 0) + (bigOffset ? 8 : 0)));
      if (bigSize) extra.u64(e.size), extra.u64(e.size);
      if (bigOffset) extra.u64(e.offset);
    }
    Bytes c;
    c.u32(kCentralSig);
    c.u16((3 << 8) | 45);  // made on Unix, version 4.5
    c.u16(e.zip64 || bigOffset ? 45 : 20);
    c.u16(kUtf8Flag);
    c.u16(0);
    c.u16(kDosTime);
    c.u16(kDosDate);
    c.u32(e.crc);
    c.u32(bigSize ? k32 : static_cast<uint32_t>(e.size));
    c.u32(bigSize ? k32 : static_cast<uint32_t>(e.size));
    c.u16(static_cast<uint16_t>(e.name.size()));
    c.u16(static_cast<uint16_t>(extra.b.size()));
    c.u16(0);
    c.u16(0);
    c.u16(0);
    c.u32(0100644u << 16);  // a regular file, rw-r--r--
    c.u32(bigOffset ? k32 : static_cast<uint32_t>(e.offset));
    c.str(e.name);
    c.b.insert(c.b.end(), extra.b.begin(), extra.b.end());
    tail.b.insert(tail.b.end(), c.b.begin(), c.b.end());
  }
  const uint64_t cdSize = tail.b.size();
  const uint64_t count = entries_.size();
  // One value at its limit is enough to switch; the plain end record then carries markers in all
  // its count, size and offset fields.
  const bool big = count >= 0xFFFF || cdSize >= k32 || cdOffset >= k32;
  Bytes end;
  if (big) {
    const uint64_t end64 = cdOffset + cdSize;
    end.u32(kEnd64Sig);
    // Length of the rest of this record, without the signature and this field: 2 + 2 + 4 + 4 + 4 *
    // 8 = 44.
    end.u64(44);
    end.u16((3 << 8) | 45);
    end.u16(45);
    end.u32(0);
    end.u32(0);
    end.u64(count);
    end.u64(count);
    end.u64(cdSize);
    end.u64(cdOffset);
    end.u32(kLocator64Sig);
    end.u32(0);
    end.u64(end64);
    end.u32(1);
  }
  end.u32(kEndSig);
  end.u16(0);
  end.u16(0);
  end.u16(big ? 0xFFFF : static_cast<uint16_t>(count));
  end.u16(big ? 0xFFFF : static_cast<uint16_t>(count));
  end.u32(big ? k32 : static_cast<uint32_t>(cdSize));
  end.u32(big ? k32 : static_cast<uint32_t>(cdOffset));
  end.u16(0);
  tail.b.insert(tail.b.end(), end.b.begin(), end.b.end());
  if (!failed_ && !write_at(cdOffset, tail.b, nullptr, 0)) failed_ = true;
  position_ = cdOffset + tail.b.size();
  closed_ = true;
  close_file();
  const bool ok = !failed_;
  if (!ok) std::remove(path_.c_str());
  return ok;
}

void Slpk_writer::close_file() {
  // A close that fails counts as a failed package, since the system may report a write error only
  // then. fd_ is reset in either case, so the file is not closed twice.
  if (fd_ >= 0 && ::close(fd_) != 0) failed_ = true;
  fd_ = -1;
}

void Slpk_writer::abandon() {
  std::lock_guard lock(mutex_);
  // No write may still go to the file (or to whatever takes its number).
  wait_idle();
  // After finish fd_ is -1, so a late call does not delete the finished package.
  const bool had = fd_ >= 0;
  closed_ = true;
  close_file();
  if (had) std::remove(path_.c_str());
}

}  // namespace i3slib::utl
