#pragma once
// GvVertices: the scene-graph node that draws a vertex container through
// the display (its private interface's container drawing). With the
// container's subdivision flag set, chords longer than the unit globe's
// radius get 1, 3 or 7 normalised midpoints for the length of the draw, so
// that a line between far points follows the globe instead of cutting
// through it.
//
// The container is the host's (a rubber band's, for example): it is kept
// without a reference, as a plain structure cannot be counted, and must
// outlive its use. A draw changes its array, count, kind and width for the
// length of the draw and puts them back; the copy's room is kept for the
// next draw.
#include "framework/Unknown.h"
#include "overlays/GvInterfaces.h"

struct GCVertex;

inline constexpr CLSID CLSID_GvVertices = MakeGuid("C3D8F9B8-33B6-4A84-8A89-6579A0C3C6D7");

class GvVertices : public velmar::Unknown, public IGvVertices {
 public:
  explicit GvVertices(IUnknown* outer = nullptr);
  ~GvVertices() override;

  VELMAR_DELEGATING_UNKNOWN
  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override;
  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;

  // E_FAIL without a container, without a vertex array or without a
  // context that answers the display's private interface; E_INVALIDARG for a
  // container whose count does not fit its array or that has no part.
  HRESULT Draw(IUnknown* context) override;
  HRESULT putref_Vertices(GCVertices* container) override;
  HRESULT get_Vertices(GCVertices** container) override;

  // Room for the subdivided copy, kept between draws.
  struct Scratch {
    GCVertex* records = nullptr;
    int32_t capacity = 0;
  };

 private:
  GCVertices* vertices = nullptr;
  Scratch scratch;
};
