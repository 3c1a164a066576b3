/*
 * Reads, checks, writes and answers the files through which two processes exchange one texture
 * tile. AnswerTileCookRequest runs a whole turn: the path is opened as a regular file, its first
 * 52 bytes are parsed, the drawing callback fills a buffer and the answer replaces the request
 * under the same path. The requester's side uses the same byte helpers, so both directions share
 * one layout, and the functions keep no state between calls.
 */
#include "datasources/rasterized/TileCookRequest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "datasources/WholeFile.h"
#include "platform/windows/Files.h"
#include "platform/windows/WinError.h"

namespace velmar::rasterized {

namespace {

int32_t Get32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

double GetDouble(const uint8_t* p) {
  uint64_t bits = 0;
  // The bytes are gathered from the last, most significant one down, so the result does not depend
  // on the machine's own byte order; memcpy then moves the bits into a double without breaking the
  // aliasing rules.
  for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

void Put32(uint8_t* p, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutDouble(uint8_t* p, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
}

bool Increasing(double lo, double hi) { return std::isfinite(lo) && std::isfinite(hi) && lo < hi; }

HRESULT FromErrno(int error) {
  switch (error) {
    case ENOENT: return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case ENOTDIR: return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP: return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    default: return E_FAIL;
  }
}

// Opens path for reading only when it is a regular file (no link, folder or
// device): the request's name comes from another process.
int OpenRegular(const std::string& path, HRESULT* failure, off_t* size) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOFOLLOW makes a
  // link as the last path part fail with ELOOP, which becomes access denied.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    *failure = FromErrno(errno);
    return -1;
  }
  struct stat st {};
  // The type is taken from the open descriptor, not from the path, so it describes the very file
  // that is read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *failure = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    return -1;
  }
  *size = st.st_size;
  return fd;
}

bool ReadAll(int fd, uint8_t* out, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // read may deliver fewer bytes than asked, hence the loop; 0 means the file ended before size
    // bytes came.
    if (n == 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ParseTileCookRequest(const uint8_t* bytes, size_t size, TileCookRequest& request) {
  if (bytes == nullptr || size < kTileCookRequestSize) return false;
  TileCookRequest r;
  r.face = Get32(bytes);
  r.level = Get32(bytes + 4);
  r.row = Get32(bytes + 8);
  r.column = Get32(bytes + 12);
  r.byteCount = Get32(bytes + 16);
  r.ymin = GetDouble(bytes + 20);
  r.ymax = GetDouble(bytes + 28);
  r.xmin = GetDouble(bytes + 36);
  r.xmax = GetDouble(bytes + 44);
  // Level, row and column are taken as they come; the checks cover the face, the byte count and
  // the extent.
  if (r.face < 0 || r.face > 5 || r.byteCount != kTileCookByteCount) return false;
  if (!Increasing(r.ymin, r.ymax) || !Increasing(r.xmin, r.xmax)) return false;
  request = r;
  return true;
}

void EncodeTileCookRequest(const TileCookRequest& request, uint8_t out[kTileCookRequestSize]) {
  Put32(out, request.face);
  Put32(out + 4, request.level);
  Put32(out + 8, request.row);
  Put32(out + 12, request.column);
  Put32(out + 16, request.byteCount);
  PutDouble(out + 20, request.ymin);
  PutDouble(out + 28, request.ymax);
  PutDouble(out + 36, request.xmin);
  PutDouble(out + 44, request.xmax);
}

HRESULT ReadTileCookRequest(std::u16string_view path, TileCookRequest& request) {
  if (path.empty()) return E_INVALIDARG;
  HRESULT failure = S_OK;
  off_t size = 0;
  const int fd = OpenRegular(nimbrel::win::ToSystemPath(path), &failure, &size);
  if (fd < 0) return failure;
  uint8_t bytes[kTileCookRequestSize];
  // A longer file is accepted; bytes after the first 52 are not read.
  const bool read = size >= static_cast<off_t>(kTileCookRequestSize) && ReadAll(fd, bytes, sizeof bytes);
  ::close(fd);
  if (!read) return E_INVALIDARG;
  return ParseTileCookRequest(bytes, sizeof bytes, request) ? S_OK : E_INVALIDARG;
}

bool WriteTileCookRequest(std::u16string_view path, const TileCookRequest& request) {
  uint8_t bytes[kTileCookRequestSize];
  EncodeTileCookRequest(request, bytes);
  return WriteWholeFile(path, bytes, sizeof bytes);
}

bool WriteTileCookAnswer(std::u16string_view path, int32_t byteCount, bool hasData, bool uniform,
                         const uint8_t* pixels) {
  uint8_t head[kTileCookAnswerHeadSize];
  Put32(head, byteCount);
  head[4] = hasData ? 1 : 0;
  head[5] = uniform ? 1 : 0;
  const size_t body = byteCount > 0 && pixels != nullptr ? static_cast<size_t>(byteCount) : 0;
  if (byteCount > 0 && pixels == nullptr) return false;
  return WriteWholeFile(path, head, sizeof head, pixels, body);
}

bool ReadTileCookAnswer(std::u16string_view path, TileCookAnswer& answer) {
  if (path.empty()) return false;
  HRESULT failure = S_OK;
  off_t size = 0;
  const int fd = OpenRegular(nimbrel::win::ToSystemPath(path), &failure, &size);
  if (fd < 0) return false;
  uint8_t head[kTileCookAnswerHeadSize];
  bool ok = size >= static_cast<off_t>(sizeof head) && ReadAll(fd, head, sizeof head);
  TileCookAnswer a;
  if (ok) {
    a.byteCount = Get32(head);
    a.hasData = head[4] != 0;
    a.uniform = head[5] != 0;
    const off_t body = a.byteCount > 0 ? a.byteCount : 0;
    // The size is compared before the resize, so a wrong byte count in the head cannot cause an
    // allocation larger than the file itself.
    ok = size == static_cast<off_t>(sizeof head) + body;
    if (ok && body > 0) {
      a.pixels.resize(static_cast<size_t>(body));
      ok = ReadAll(fd, a.pixels.data(), a.pixels.size());
    }
  }
  ::close(fd);
  if (ok) answer = std::move(a);
  return ok;
}

HRESULT AnswerTileCookRequest(std::u16string_view path, const TileCookDrawing& draw) {
  TileCookRequest request;
  const HRESULT read = ReadTileCookRequest(path, request);
  // A failed open ends the turn before anything is written; a refused request goes on, so that its
  // requester still gets an answer.
  if (FAILED(read) && read != E_INVALIDARG) return read;
  if (read == E_INVALIDARG || !draw) {
    if (!WriteTileCookAnswer(path, 0, false, true, nullptr)) return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    return read == E_INVALIDARG ? E_INVALIDARG : S_OK;
  }
  // The buffer is always one whole tile, never the size the file names.
  std::vector<uint8_t> pixels;
  try {
    pixels.assign(static_cast<size_t>(kTileCookByteCount), 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  bool hasData = false, uniform = true;
  draw(request, pixels.data(), &hasData, &uniform);
  // byteCount equals the buffer's size here, because parsing refused other values.
  if (!WriteTileCookAnswer(path, request.byteCount, hasData, uniform, pixels.data()))
    return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  return S_OK;
}

}  // namespace velmar::rasterized
