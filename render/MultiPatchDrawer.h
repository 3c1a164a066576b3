#pragma once
// The object model's multipatch drawer: it walks the parts of a multipatch
// (triangles, strips, fans, rings through the tessellator) and draws them
// through a display's immediate-mode 3D interface (begin, colour, normal,
// vertex, end). It builds with the display because that interface is the
// display's; callers make it by class id.
//
// Part indices of DrawPart for a multipatch of n parts: i (0 <= i < n) draws
// part i whole; n + i draws part i when it is opaque, 2n + i when it is
// translucent (its material's alpha below 255), so that a caller draws all
// opaque parts before the translucent ones. Vertices go out as (x, y, z) of
// the geometry with normals in the local south, east, up frame (metres; the
// frame the display's drawing trees turn onto the globe), pointing into the
// solid as the display's interface takes them (it negates them into its
// trees, which keep the outward normal), the
// part's material colour before them; NaN z counts as 0. Parts of fewer than
// three usable points and parts of unknown types draw nothing (S_FALSE).
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Geometry.h"

inline constexpr CLSID CLSID_MultiPatchDrawer = MakeGuid("71958736-CA40-4410-8903-60E77755C316");

struct IMultiPatchDrawer : IUnknown {
  NIMBREL_IID("BCDEDB59-EE0E-4A0F-8837-AC14244728ED")
  // 3: the multipatch and the display (one that offers the display's 3D
  // drawing interfaces); E_POINTER for null, E_INVALIDARG for a geometry
  // that is not a multipatch, E_NOINTERFACE for a display that cannot draw.
  virtual HRESULT SetGeometry(IGeometry* multipatch, IUnknown* display) = 0;
  virtual HRESULT DrawerReserved4() = 0;             // 4 (not implemented)
  virtual HRESULT get_PartCount(LONG* count) = 0;    // 5
  virtual HRESULT DrawerReserved6() = 0;             // 6 (not implemented)
  virtual HRESULT Begin() = 0;                       // 7
  virtual HRESULT DrawPart(LONG index) = 0;          // 8
  virtual HRESULT End() = 0;                         // 9
  virtual HRESULT Finish() = 0;                      // 10: lets go of geometry and display
};

namespace nimbrel::render {

// Registers the drawer's class id (once per process; later calls do nothing).
void RegisterMultiPatchDrawer();
// The indices DrawPart was called with since the last SetGeometry, in order
// (empty for an object that is not this drawer).
std::vector<LONG> DrawnPartsOf(IUnknown* drawer);

}  // namespace nimbrel::render
