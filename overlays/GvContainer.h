#pragma once
// GvContainer: a scene-graph container of drawables.
// So far a creatable COM object that answers IUnknown and IClassID; its
// interfaces come with the work on its subsystem.
#include "framework/Unknown.h"

inline constexpr CLSID CLSID_GvContainer = MakeGuid("291BC6F9-E9B5-478F-A5F4-864EACEBF6CC");

class GvContainer : public velmar::Unknown {
 public:
  explicit GvContainer(IUnknown* outer = nullptr);
  ~GvContainer() override;

  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;
};
