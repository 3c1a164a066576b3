#pragma once
// GvRubberband: an open line that follows the pointer. The host calls
// TrackPoint on every pointer move and AddPoint on every click: the first
// move appends a floating vertex, further moves drag it, a click pins it,
// and the next move appends a new floating one. The band owns its vertex
// container (drawn by a GvVertices given it) and grows it by 16 records.
//
// Init prepares the container; a later Init starts again with a new array
// (count 0, not tracking). Points before Init are refused with E_UNEXPECTED.
#include "framework/Unknown.h"
#include "overlays/GvInterfaces.h"
#include "render/graphics/GCVertices.h"

inline constexpr CLSID CLSID_GvRubberband = MakeGuid("115C49AF-0CD2-42AA-BECE-9C0F61C9C54F");

class GvRubberband : public velmar::Unknown, public IGvRubberband {
 public:
  explicit GvRubberband(IUnknown* outer = nullptr);
  ~GvRubberband() override;

  VELMAR_DELEGATING_UNKNOWN
  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override;
  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;

  // Kind 4 is a translucent blue area with a thin outline, any other kind a
  // red line 3 pixels wide.
  HRESULT Init(LONG kind) override;
  HRESULT AddPoint(double x, double y, double z) override;
  HRESULT TrackPoint(double x, double y, double z) override;
  HRESULT Reset() override;
  HRESULT get_Vertices(GCVertices** container) override;

  bool Tracking() const { return tracking; }

 protected:
  // Appends a vertex at the position; E_OUTOFMEMORY when the container
  // cannot grow, E_UNEXPECTED before Init.
  HRESULT AppendVertex(double x, double y, double z);
  void MoveVertex(int32_t index, double x, double y, double z);

  bool tracking = false;
  GCVertices vertices;
};
