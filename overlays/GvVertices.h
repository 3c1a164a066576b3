#pragma once
// GvVertices: a scene-graph vertex list.
// So far a creatable COM object that answers IUnknown and IClassID; its
// interfaces come with the work on its subsystem.
#include "framework/Unknown.h"

inline constexpr CLSID CLSID_GvVertices = MakeGuid("C3D8F9B8-33B6-4A84-8A89-6579A0C3C6D7");

class GvVertices : public velmar::Unknown {
 public:
  explicit GvVertices(IUnknown* outer = nullptr);
  ~GvVertices() override;

  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;
};
