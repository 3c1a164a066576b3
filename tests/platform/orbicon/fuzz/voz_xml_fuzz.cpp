// libFuzzer target over voz.xml: the XML reader, then a data set opened on
// the file. A file that opens without error is saved, opened again, and every
// setting must come back the same.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/MiniXml.h"
#include "platform/windows/Utf.h"
#include "tests/FuzzScratchFolder.h"

namespace {

// Equality alone would call NaN different from itself, so an extent that holds NaN would be
// reported as changed after a faithful save.
bool SameDouble(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool SameSettings(vozDataSet& a, vozDataSet& b) {
  double ea[6], eb[6];
  a.GetExtent(ea);
  b.GetExtent(eb);
  for (int i = 0; i < 6; ++i)
    if (!SameDouble(ea[i], eb[i])) return false;
  int16_t amin = 0, amax = 0, bmin = 0, bmax = 0;
  a.GetLevelLimits(&amin, &amax);
  b.GetLevelLimits(&bmin, &bmax);
  for (int face = 0; face < 6; ++face)
    if (a.GetFaceDepth(face) != b.GetFaceDepth(face)) return false;
  return a.GetDataType() == b.GetDataType() && a.GetName() == b.GetName() && a.GetCacheID() == b.GetCacheID() &&
         a.GetTileSize() == b.GetTileSize() && a.GetDataFormat() == b.GetDataFormat() &&
         a.GetCompressionType() == b.GetCompressionType() &&
         a.GetCompressionQuality() == b.GetCompressionQuality() && a.GetVersion() == b.GetVersion() &&
         amin == bmin && amax == bmax && a.GetMaxLevel() == b.GetMaxLevel() && a.GetCutLevel() == b.GetCutLevel() &&
         a.GetIsDraped() == b.GetIsDraped() && a.GetHasLabels(true) == b.GetHasLabels(true) &&
         a.GetTextureMode() == b.GetTextureMode() && a.GetFullyCached() == b.GetFullyCached() &&
         a.GetIsOpenGL() == b.GetIsOpenGL() && a.GetIsGraphics() == b.GetIsGraphics() &&
         a.GetSymbolTableSize() == b.GetSymbolTableSize() && a.GetTextureTableSize() == b.GetTextureTableSize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  // The parser is run on the raw bytes for its own sake. Neither its result nor the error text
  // decides what follows, since the data set reads the file itself.
  orbicon::xml::Parse(text, &error);

  const std::filesystem::path file = FuzzScratchFolder("voz-xml-fuzz") / "voz.xml";
  {
    // The same file is written for each input, and without truncation a shorter input would keep
    // the tail of the last one. The block ends before the data set opens, which flushes and closes
    // the stream.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const std::u16string folder = nimbrel::win::Utf8ToUtf16(FuzzScratchFolder("voz-xml-fuzz").string());
  vozDataSet first(nullptr, folder.c_str());
  // A refused file is an ordinary outcome for arbitrary input. Once a file has opened, a failed
  // save, a failed reopening or a changed setting aborts, which is how libFuzzer learns of it.
  if (first.GetErrorCode() != 0) return 0;
  if (!first.Save()) std::abort();
  vozDataSet again(nullptr, folder.c_str());
  if (again.GetErrorCode() != 0 || !SameSettings(first, again)) std::abort();
  return 0;
}
