#pragma once
// What a per-thread copy of a layer goes through (ours):
// - the persistence service (CLSID_PersistenceService): prepares a layer
//   for saving, handing out a guard whose Begin and End bracket the save,
//   and finishes a loaded copy;
// - a layer's chain of data objects (ILayerDataObject, followed step by
//   step from the layer) ending in its raster data set, which answers
//   IRasterDataKind;
// - the folder of the document a layer came from (ILayerDocumentFolder),
//   against which its relative data paths are read.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

inline constexpr CLSID CLSID_PersistenceService = MakeGuid("9D4E2B71-3F6A-4C08-8E5B-1A7C2D9F0B31");

struct IPersistGuard : IUnknown {
  NIMBREL_IID("9D4E2B72-3F6A-4C08-8E5B-1A7C2D9F0B31")
  virtual HRESULT Begin() = 0;  // 3
  virtual HRESULT End() = 0;    // 4
};

struct IPersistenceService : IUnknown {
  NIMBREL_IID("9D4E2B73-3F6A-4C08-8E5B-1A7C2D9F0B31")
  virtual HRESULT PrepareSave(IUnknown* object, IPersistGuard** guard) = 0;  // 3
  virtual HRESULT FinishLoad(IUnknown* copy) = 0;                            // 4: post-load
  // 5: guards begun, ended and copies finished so far (for checks).
  virtual HRESULT get_Counts(LONG* begun, LONG* ended, LONG* finished) = 0;
};

struct ILayerDataObject : IUnknown {
  NIMBREL_IID("9D4E2B74-3F6A-4C08-8E5B-1A7C2D9F0B31")
  virtual HRESULT get_DataObject(IUnknown** next) = 0;  // 3: the next object of the chain; null at its end
};

struct IRasterDataKind : IUnknown {
  NIMBREL_IID("9D4E2B75-3F6A-4C08-8E5B-1A7C2D9F0B31")
  virtual HRESULT get_DataKind(LONG* kind) = 0;  // 3
};

struct ILayerDocumentFolder : IUnknown {
  NIMBREL_IID("9D4E2B76-3F6A-4C08-8E5B-1A7C2D9F0B31")
  virtual HRESULT get_DocumentFolder(BSTR* folder) = 0;  // 3: "" when the layer came from no document
  // 4: reopens the layer's data whose stored path is relative against the
  // folder (nothing for absolute paths).
  virtual HRESULT ResolveDataPaths(BSTR folder) = 0;
};

namespace nimbrel::om {

void RegisterPersistenceServiceClasses();

}  // namespace nimbrel::om
