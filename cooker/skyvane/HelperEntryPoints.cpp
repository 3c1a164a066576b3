// The display's entry points for the helper executable (ISimpleSkyvanePriv
// slots 3 and 6; slot 4 lives with the texture files, slot 5 with the tile
// cook).
#include <mutex>

#include "display/SimpleSkyvane.h"
#include "framework/GlExtensions.h"

HRESULT SimpleSkyvane::InitGLExtensions() {
  static std::once_flag once;
  std::call_once(once, [] { LoadGlExtensions(); });
  return S_OK;
}

// The symbol the display's drawing last chose (the current index into the
// symbols set so far), AddRef'd, or null.
HRESULT SimpleSkyvane::GetCurrentEntry(IUnknown** entry) {
  if (entry == nullptr) return E_POINTER;
  *entry = nullptr;
  std::lock_guard<std::mutex> guard(drawableSymbolsLock);
  if (currentSymbolIndex != -1) {  // bit 15 is a flag, not a sign
    const size_t index = static_cast<uint16_t>(currentSymbolIndex) & 0x7FFF;
    if (index < drawableSymbols.size() && drawableSymbols[index] != nullptr) {
      *entry = drawableSymbols[index];
      (*entry)->AddRef();
    }
  }
  return S_OK;
}
