#pragma once
// The graphics settings (the environment object) of the object model: whether
// compressed textures are in use (default true) and the texture compression
// mode (default 1), both process-wide (tests change them through the setter
// below); the display also tells it (slot 25) before layer data is read,
// which it accepts and keeps nothing of.
#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_GraphicsSettings = MakeGuid("2B80BCAF-7FE3-4379-AE31-A9C72AD396B1");

struct IGraphicsSettings : IUnknown {
  NIMBREL_IID("E888DA48-CF0C-4FD2-87C6-F3B98DE19C40")
  // Slot 3: compressed textures are in use.
  virtual HRESULT get_CompressedTextures(VARIANT_BOOL* value) = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT Reserved7() = 0;
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  virtual HRESULT Reserved10() = 0;
  virtual HRESULT Reserved11() = 0;
  virtual HRESULT Reserved12() = 0;
  virtual HRESULT Reserved13() = 0;
  virtual HRESULT Reserved14() = 0;
  virtual HRESULT Reserved15() = 0;
  virtual HRESULT Reserved16() = 0;
  virtual HRESULT Reserved17() = 0;
  virtual HRESULT Reserved18() = 0;
  virtual HRESULT Reserved19() = 0;
  virtual HRESULT Reserved20() = 0;
  virtual HRESULT Reserved21() = 0;
  // Slot 22: the texture compression mode (1, 2 or 3).
  virtual HRESULT get_TextureCompressionMode(LONG* mode) = 0;
  virtual HRESULT Reserved23() = 0;
  virtual HRESULT Reserved24() = 0;
  virtual HRESULT PrepareLayerData(VARIANT_BOOL on) = 0;  // 25
};

namespace nimbrel::om {

// Registers the class with PlinCreateInstance (once per process).
void RegisterGraphicsSettingsClass();
// Tests: the values the objects answer from now on.
void SetGraphicsSettingsForTests(bool compressedTextures, LONG compressionMode);

}  // namespace nimbrel::om
