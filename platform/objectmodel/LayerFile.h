#pragma once
// What a layer tells the writers of layer files and documents: whether it
// wants thumbnails in its layer file, a flag it clears before it is written,
// and the folder its relative data paths are based on while it is persisted.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

// Answered (by presence) by a layer whose layer file carries thumbnails.
struct ILayerFileThumbnails : IUnknown {
  NIMBREL_IID("274419E1-0F5C-11D3-9BFD-00C04F5B951E")
};

// A flag of the layer that a layer file is written without.
struct ILayerFileFlag : IUnknown {
  NIMBREL_IID("FCEFF094-8E6A-4972-9BB4-429C71B07289")
  virtual HRESULT put_Flag(VARIANT_BOOL on) = 0;    // 3
  virtual HRESULT get_Flag(VARIANT_BOOL* on) = 0;   // 4
};

// The folder a layer's data paths are stored relative to while it is saved
// ("" again afterwards: paths are kept as they are).
struct ILayerPathBase : IUnknown {
  NIMBREL_IID("6CA416B1-E160-11D2-9F4E-00C04F6BC78E")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  virtual HRESULT put_PathBase(BSTR folder) = 0;  // 8
};

#include <string>

struct ILayer;

namespace nimbrel::om {

// The data file path of a layer of this object model ("" for a group or a
// layer made elsewhere).
std::string LayerDataPath(ILayer* layer);

}  // namespace nimbrel::om
