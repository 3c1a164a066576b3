#pragma once
// GvArray: a scene-graph array of drawables.
// So far a creatable COM object that answers IUnknown and IClassID; its
// interfaces come with the work on its subsystem.
#include "framework/Unknown.h"

inline constexpr CLSID CLSID_GvArray = MakeGuid("E41DE3FE-10AE-44C5-9C8A-A50C2FE51974");

class GvArray : public velmar::Unknown {
 public:
  explicit GvArray(IUnknown* outer = nullptr);
  ~GvArray() override;

  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;
};
