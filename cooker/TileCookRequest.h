#pragma once
// The tile-cook request file as the helper's tile cook reads and answers it,
// little-endian: int32 face, level, row, column, byte count, then four
// doubles (the extent: row range low, high, column range low, high). The
// reply goes over the start of the same file: int32 byte count, two flag
// bytes, then the byte count of pixel bytes.
#include <cstdint>
#include <cstdio>

struct TileCookRequest {
  int32_t face = 0;
  int32_t level = 0;
  int32_t row = 0;
  int32_t column = 0;
  int32_t byteCount = 0;
  double extent[4] = {0, 0, 0, 0};
};

struct TileCookReply {
  int32_t byteCount = 0;
  bool first = false;
  bool second = true;
  const uint8_t* pixels = nullptr;  // byteCount bytes (none when 0)
};

// From the file's start; false for a file shorter than the request.
bool ReadTileCookRequest(FILE* file, TileCookRequest* request);
bool ParseTileCookRequest(const uint8_t* data, size_t size, TileCookRequest* request);
// Over the file's start; false when it cannot be written whole.
bool WriteTileCookReply(FILE* file, const TileCookReply& reply);
