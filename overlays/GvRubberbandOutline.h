#pragma once
// GvRubberbandOutline: a closed ring that follows the pointer. The last
// vertex is always the closing copy of the first; otherwise it behaves as
// the open band: moves drag the floating vertex before the closing one,
// clicks pin it.
#include "overlays/GvRubberband.h"

inline constexpr CLSID CLSID_GvRubberbandOutline = MakeGuid("ABCF0035-38A6-402F-A88A-49017793E11C");

class GvRubberbandOutline : public GvRubberband {
 public:
  explicit GvRubberbandOutline(IUnknown* outer = nullptr);
  ~GvRubberbandOutline() override;

  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;

  HRESULT AddPoint(double x, double y, double z) override;
  // S_FALSE before the first point, nothing changed.
  HRESULT TrackPoint(double x, double y, double z) override;
};
