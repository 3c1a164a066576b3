#pragma once
// Skyvane: the full display object: globe, layers, rendering, statistics, view events, picking and selection.
// So far a creatable COM object that answers IUnknown and IClassID; its
// interfaces come with the work on its subsystem.
#include "display/SimpleSkyvane.h"

inline constexpr CLSID CLSID_Skyvane = MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F85B");

class Skyvane : public SimpleSkyvane {
 public:
  explicit Skyvane(IUnknown* outer = nullptr);
  ~Skyvane() override;

  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;
};
