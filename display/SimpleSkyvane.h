#pragma once
// SimpleSkyvane: the display object without layer management: drawing, display, 3D, time, marker and overlay interfaces.
// So far a creatable COM object that answers IUnknown and IClassID; its
// interfaces come with the work on its subsystem.
#include "framework/Unknown.h"

inline constexpr CLSID CLSID_SimpleSkyvane = MakeGuid("C41A00B4-15D4-4A07-BCFB-70CB961DD594");

class SimpleSkyvane : public velmar::Unknown {
 public:
  explicit SimpleSkyvane(IUnknown* outer = nullptr);
  ~SimpleSkyvane() override;

  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;
};
