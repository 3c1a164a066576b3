#pragma once
// GlobeTileReader: the reader of a globe cache's tiles.
// So far a creatable COM object that answers IUnknown and IClassID; its
// interfaces come with the work on its subsystem.
#include "framework/Unknown.h"

inline constexpr CLSID CLSID_GlobeTileReader = MakeGuid("B2112C59-58B7-4F1B-9384-0FE381280C74");

class GlobeTileReader : public velmar::Unknown {
 public:
  explicit GlobeTileReader(IUnknown* outer = nullptr);
  ~GlobeTileReader() override;

  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;
};
