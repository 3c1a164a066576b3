#pragma once
// GvRubberbandOutline: the outline of a rubber-band drawable.
// So far a creatable COM object that answers IUnknown and IClassID; its
// interfaces come with the work on its subsystem.
#include "framework/Unknown.h"

inline constexpr CLSID CLSID_GvRubberbandOutline = MakeGuid("ABCF0035-38A6-402F-A88A-49017793E11C");

class GvRubberbandOutline : public velmar::Unknown {
 public:
  explicit GvRubberbandOutline(IUnknown* outer = nullptr);
  ~GvRubberbandOutline() override;

  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;
};
