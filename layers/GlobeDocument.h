#pragma once
// GlobeDocument: the globe document; its factory keeps one per thread.
// So far a creatable COM object that answers IUnknown and IClassID; its
// interfaces come with the work on its subsystem.
#include "framework/Unknown.h"

inline constexpr CLSID CLSID_GlobeDocument = MakeGuid("BDB85D20-0285-4E2B-BBD9-DB44638CA326");

class GlobeDocument : public velmar::Unknown {
 public:
  explicit GlobeDocument(IUnknown* outer = nullptr);
  ~GlobeDocument() override;

  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;
};
