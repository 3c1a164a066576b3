#pragma once
// The tile-cook request file: how a process asks the texture cooker helper
// for one 512 x 512 texture tile of a layer it has drawn as a map.
//
// The request (52 bytes, little-endian): face, level, row, column and byte
// count as 32-bit signed integers, then ymin, ymax, xmin and xmax as 64-bit
// floats (the area on the face's axes). The cook answers by replacing the
// file with the byte count, a has-data byte, a uniform byte and the byte
// count's pixel bytes (512 x 512 RGBA, bottom row first).
//
// The file comes from outside the cook, so the reader refuses anything the
// cook could not draw safely: a file shorter than 52 bytes, a byte count
// other than 512 x 512 x 4, a face outside 0..5, an extent that is not
// finite or not strictly increasing. The answer is written whole (a
// temporary file renamed over the request): the requester never reads half
// an answer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/windows/WinTypes.h"

namespace velmar::rasterized {

inline constexpr size_t kTileCookRequestSize = 52;
inline constexpr size_t kTileCookAnswerHeadSize = 6;
inline constexpr int kTileCookSide = 512;
inline constexpr int32_t kTileCookByteCount = kTileCookSide * kTileCookSide * 4;

struct TileCookRequest {
  int32_t face = 0, level = 0, row = 0, column = 0;
  int32_t byteCount = kTileCookByteCount;
  double ymin = 0, ymax = 0, xmin = 0, xmax = 0;
};

struct TileCookAnswer {
  int32_t byteCount = 0;
  bool hasData = false;
  bool uniform = true;
  std::vector<uint8_t> pixels;  // byteCount bytes (none for an empty answer)
};

// The request's bytes; false (request untouched) for a refused request.
bool ParseTileCookRequest(const uint8_t* bytes, size_t size, TileCookRequest& request);
// The 52 bytes of a request, whatever its values.
void EncodeTileCookRequest(const TileCookRequest& request, uint8_t out[kTileCookRequestSize]);

// Reads the request at path: S_OK, E_INVALIDARG for a refused request, or
// the failure of the open (a missing file, a folder, a link).
HRESULT ReadTileCookRequest(std::u16string_view path, TileCookRequest& request);
// Writes a request as the whole file (the requester's side).
bool WriteTileCookRequest(std::u16string_view path, const TileCookRequest& request);

// Writes the answer over the file at path: byteCount, the flags and
// byteCount bytes of pixels (none when byteCount is 0 or less).
bool WriteTileCookAnswer(std::u16string_view path, int32_t byteCount, bool hasData, bool uniform,
                         const uint8_t* pixels);
// Reads an answer back (the requester's side): false unless the file holds
// exactly the head and max(byteCount, 0) pixel bytes.
bool ReadTileCookAnswer(std::u16string_view path, TileCookAnswer& answer);

// Draws one tile into 512 x 512 x 4 bytes (RGBA, bottom row first), with
// hasData starting false and uniform true. The cook's drawing sets the
// source's face and level from the request before it draws.
using TileCookDrawing = std::function<void(const TileCookRequest& request, uint8_t* pixels, bool* hasData,
                                           bool* uniform)>;

// The cook's whole turn over one request file: read, draw, answer. A
// refused request (or no drawing) is answered with the empty tile (byte
// count 0, has-data false, uniform true); the result is S_OK, E_INVALIDARG
// for a refused request, the open's failure for an unreadable file (the file
// is then left alone), E_OUTOFMEMORY, or HRESULT_FROM_WIN32(ERROR_WRITE_FAULT)
// when the answer could not be written.
HRESULT AnswerTileCookRequest(std::u16string_view path, const TileCookDrawing& draw);

}  // namespace velmar::rasterized
