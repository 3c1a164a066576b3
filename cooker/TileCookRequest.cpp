/*
 * Decodes a 52-byte little-endian tile request and writes the answer over the start of the file it
 * is given. Reading seeks to the start, takes one whole block and hands it to the parser, so the
 * layout is known in one place. Writing sends a six-byte head, then the pixels.
 */
#include "cooker/TileCookRequest.h"

#include <cstring>

namespace {
constexpr size_t kRequestSize = 5 * 4 + 4 * 8;

int32_t Get32(const uint8_t* p) {
  // The bytes are widened to unsigned first, since a set top bit would not fit a signed shift; FF
  // FF FF FF gives -1.
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}
double GetDouble(const uint8_t* p) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
}  // namespace

bool ParseTileCookRequest(const uint8_t* data, size_t size, TileCookRequest* request) {
  if (data == nullptr || size < kRequestSize) return false;
  TileCookRequest r;
  r.face = Get32(data);
  r.level = Get32(data + 4);
  r.row = Get32(data + 8);
  r.column = Get32(data + 12);
  r.byteCount = Get32(data + 16);
  for (int i = 0; i < 4; ++i) r.extent[i] = GetDouble(data + 20 + 8 * i);
  *request = r;
  return true;
}

bool ReadTileCookRequest(FILE* file, TileCookRequest* request) {
  uint8_t bytes[kRequestSize];
  if (std::fseek(file, 0, SEEK_SET) != 0) return false;
  if (std::fread(bytes, 1, sizeof bytes, file) != sizeof bytes) return false;
  return ParseTileCookRequest(bytes, sizeof bytes, request);
}

bool WriteTileCookReply(FILE* file, const TileCookReply& reply) {
  if (std::fseek(file, 0, SEEK_SET) != 0) return false;
  const uint32_t count = static_cast<uint32_t>(reply.byteCount < 0 ? 0 : reply.byteCount);
  uint8_t head[6] = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24),
                     uint8_t(reply.first ? 1 : 0), uint8_t(reply.second ? 1 : 0)};
  if (std::fwrite(head, 1, sizeof head, file) != sizeof head) return false;
  // The head is already written when this fails, so false can also mean a partly written reply.
  if (count > 0 && (reply.pixels == nullptr || std::fwrite(reply.pixels, 1, count, file) != count)) return false;
  return std::fflush(file) == 0;
}
