// libFuzzer target over the tile-cook request reader: any bytes as the
// request file. An accepted request is one the cook can draw (a face 0..5,
// one whole tile's byte count, a finite increasing area) and is answered with
// exactly one tile; any other file is answered with the empty tile.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "datasources/rasterized/TileCookRequest.h"
#include "platform/windows/WinError.h"
#include "tests/FuzzScratchFolder.h"

using namespace velmar::rasterized;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TileCookRequest request;
  const bool accepted = ParseTileCookRequest(data, size, request);
  if (accepted && (request.face < 0 || request.face > 5 || request.byteCount != kTileCookByteCount ||
                   !(request.ymin < request.ymax) || !(request.xmin < request.xmax) || !std::isfinite(request.ymin) ||
                   !std::isfinite(request.ymax) || !std::isfinite(request.xmin) || !std::isfinite(request.xmax)))
    std::abort();
  const std::string file = (FuzzScratchFolder("tile-cook-request-fuzz") / "request").string();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::u16string path(file.begin(), file.end());
  int drawn = 0;
  const HRESULT hr = AnswerTileCookRequest(path, [&](const TileCookRequest&, uint8_t* pixels, bool* hasData, bool*) {
    ++drawn;
    pixels[0] = 1;
    pixels[kTileCookByteCount - 1] = 2;  // the buffer is a whole tile (ASan watches)
    *hasData = true;
  });
  if ((hr == S_OK) != accepted || drawn != (accepted ? 1 : 0)) std::abort();
  TileCookAnswer answer;
  if (!ReadTileCookAnswer(path, answer)) std::abort();
  if (answer.byteCount != (accepted ? kTileCookByteCount : 0) || answer.hasData != accepted) std::abort();
  return 0;
}
