#pragma once
// GvRubberband: a rubber-band drawable.
// So far a creatable COM object that answers IUnknown and IClassID; its
// interfaces come with the work on its subsystem.
#include "framework/Unknown.h"

inline constexpr CLSID CLSID_GvRubberband = MakeGuid("115C49AF-0CD2-42AA-BECE-9C0F61C9C54F");

class GvRubberband : public velmar::Unknown {
 public:
  explicit GvRubberband(IUnknown* outer = nullptr);
  ~GvRubberband() override;

  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;
};
