// Document releases and save version tables.
#include "platform/plinthos/StreamVersion.h"

#include "platform/objectmodel/ObjectStream.h"  // IDocumentVersion (interface only)
#include "platform/windows/WinError.h"

namespace {

// Indexed by release and kept ascending, which PlinDocumentRelease relies on.
constexpr LONG kProductValues[kOrvaneVersionCount] = {300, 310, 320, 330, 350, 370};

}  // namespace

LONG PlinDocumentVersionValue(LONG release) {
  if (release < 0) release = 0;
  if (release >= static_cast<LONG>(kOrvaneVersionCount)) release = static_cast<LONG>(kOrvaneVersionCount) - 1;
  return kProductValues[release];
}

velmarOrvaneVersion PlinDocumentRelease(LONG productValue) {
  LONG release = 0;
  // The last value not above productValue wins: 340 passes 300 to 330 and gives release 3, while
  // 299 passes none and stays 0.
  for (size_t i = 0; i < kOrvaneVersionCount; ++i)
    if (productValue >= kProductValues[i]) release = static_cast<LONG>(i);
  return static_cast<velmarOrvaneVersion>(release);
}

LONG PlinStreamGetSaveVersion(LONG release, const LONG* table, size_t count) {
  if (table == nullptr || count == 0) return -1;
  if (release < 0) return table[0];
  // Negative releases must be gone by now, as the cast would make them huge and pick the last
  // entry. With two entries, release 5 takes the second.
  if (static_cast<size_t>(release) >= count) return table[count - 1];
  return table[release];
}

velmarOrvaneVersion PlinStreamGetDocumentVersion(IStream* stream) {
  if (stream == nullptr) return velmarOrvaneVersionCurrent;
  IDocumentVersion* version = nullptr;
  if (FAILED(stream->QueryInterface(IDocumentVersion::kIID, reinterpret_cast<void**>(&version))) ||
      version == nullptr)
    return velmarOrvaneVersionCurrent;
  LONG value = kCurrentDocumentVersionValue;
  const HRESULT hr = version->get_DocumentVersion(&value);
  version->Release();
  // A version object that cannot answer counts as the current release, like a stream without one.
  return SUCCEEDED(hr) ? PlinDocumentRelease(value) : velmarOrvaneVersionCurrent;
}
