#pragma once
// GlobeAdvancedOptions: the globe options object (cache, compression, memory budgets, level of detail).
// So far a creatable COM object that answers IUnknown and IClassID; its
// interfaces come with the work on its subsystem.
#include "framework/Unknown.h"

inline constexpr CLSID CLSID_GlobeAdvancedOptions = MakeGuid("CAE0885C-7728-4ECA-A339-1B0024932C87");

class GlobeAdvancedOptions : public velmar::Unknown {
 public:
  explicit GlobeAdvancedOptions(IUnknown* outer = nullptr);
  ~GlobeAdvancedOptions() override;

  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;
};
