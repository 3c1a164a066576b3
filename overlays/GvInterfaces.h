#pragma once
// The COM interfaces of the scene graph that hosts build and the display
// draws: the container of named groups and geodes, the drawable interface
// every member of a geode answers, the vertex node and the rubber bands.
#include "platform/com/ComTypes.h"

struct GCVertices;  // render/graphics/GCVertices.h
struct IEnvelope;   // platform/objectmodel/Geometry.h

// A member of the scene graph: draws itself with the display's interface as
// the context.
struct IGvDrawable : IUnknown {
  NIMBREL_IID("6936721D-48CB-4199-9265-7655882E5E9E")
  virtual HRESULT Draw(IUnknown* context) = 0;  // 3
};

// The container: a tree of groups and geodes addressed by absolute paths
// ("/AfterDraw/Track"); names are exact and case-sensitive.
struct IGvContainer : IUnknown {
  NIMBREL_IID("39C3EE54-00E2-4BAB-A02A-91B358B0E0F5")
  virtual HRESULT Init(IUnknown* owner) = 0;                                     // 3
  virtual HRESULT Draw(BSTR path, IUnknown* context) = 0;                        // 4
  virtual HRESULT Add(BSTR path, IUnknown* drawable) = 0;                        // 5
  virtual HRESULT put_Visible(BSTR path, VARIANT_BOOL visible) = 0;              // 6
  virtual HRESULT get_Visible(BSTR path, VARIANT_BOOL* visible) = 0;             // 7
  virtual HRESULT Remove(BSTR path) = 0;                                         // 8
  virtual HRESULT Exists(BSTR path, VARIANT_BOOL* exists) = 0;                   // 9
  virtual HRESULT ToScenePoint(double x, double y, double z, double* sx, double* sy, double* sz) = 0;  // 10
  virtual HRESULT get_Extent(BSTR path, IEnvelope** extent) = 0;                 // 11
};

// Draws a vertex container it is given (not owned, not counted) through the
// display, subdividing long chords along the unit globe.
struct IGvVertices : IGvDrawable {
  NIMBREL_IID("79035005-D5A9-4492-A4D0-0E819E3BF0A8")
  virtual HRESULT putref_Vertices(GCVertices* vertices) = 0;   // 4
  virtual HRESULT get_Vertices(GCVertices** vertices) = 0;     // 5
};

// A rubber band: a vertex container that follows the pointer. The band owns
// the container it hands out.
struct IGvRubberband : IUnknown {
  NIMBREL_IID("0E4EBA40-3871-431C-81FD-26DFA8DDE8A0")
  virtual HRESULT Init(LONG kind) = 0;                          // 3
  virtual HRESULT AddPoint(double x, double y, double z) = 0;    // 4
  virtual HRESULT TrackPoint(double x, double y, double z) = 0;  // 5
  virtual HRESULT Reset() = 0;                                   // 6
  virtual HRESULT get_Vertices(GCVertices** vertices) = 0;       // 7
};
