// The helper's symbol rasterizing: a stored symbol file replaced by a PNG
// image of its symbol. The image is made beside the file first, so a symbol
// that cannot be drawn is never lost.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "display/SimpleSkyvane.h"
#include "platform/com/Storage.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/rendalia/MarkerRasterizer.h"
#include "platform/windows/Files.h"
#include "platform/windows/Utf.h"

HRESULT SimpleSkyvane::RasterizeSymbolFile(SimpleSkyvane*, const String& path) {
  if (StgIsStorageFile(path.c_str()) != S_OK) return E_FAIL;
  IStorage* storage = nullptr;
  HRESULT hr = StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_TRANSACTED, nullptr, 0, &storage);
  if (FAILED(hr) || !storage) return E_FAIL;
  IUnknown* symbol = nullptr;
  IStream* stream = nullptr;
  if (SUCCEEDED(storage->OpenStream(u"Symbol", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream)) && stream) {
    if (LoadObject(stream, IID_IUnknown, reinterpret_cast<void**>(&symbol)) != S_OK) symbol = nullptr;
    stream->Release();
  }
  storage->Release();
  if (!symbol) return E_FAIL;

  const std::string target = nimbrel::win::ToSystemPath(path.View());
  const std::string temp = target + ".part-" + std::to_string(::getpid()) + ".png";
  hr = MarkerRasterizer::RasterizeSymbolAsURL(symbol, nimbrel::win::Utf8ToUtf16(temp).c_str(), 600);
  symbol->Release();
  if (hr == S_OK && std::rename(temp.c_str(), target.c_str()) != 0) hr = E_FAIL;
  if (hr != S_OK) std::remove(temp.c_str());
  return hr;
}
