#pragma once
// The proximity triangulation: a Delaunay triangulation of tagged points in
// the x-y plane (DelaunayMesh.h), reached through the interfaces below.
//
// Rules callers rely on:
// - InitNew starts with an extent and makes the four frame nodes first:
//   indices 1 to 4 (the extent's lower left, lower right, upper right and
//   upper left corners, tag 0); inserted points get indices from 5 upwards
//   in their order and keep their tags. The base count is 4.
// - A point outside the extent is refused (E_FAIL); a non-finite point is
//   refused (E_INVALIDARG). A point that coincides in x and y with an
//   existing node is not inserted: AddPoint answers S_FALSE with that node's
//   index (never above the last index).
// - get_NodeCount counts the inserted nodes, not the four frame nodes.
// - A triangle lists its corners clockwise in x-y with y up. An edge runs
//   from its from node to its to node; its left triangle lies on the left of
//   that direction (y up), its right triangle on the right; an edge of the
//   frame has one of them missing (S_FALSE and null).
// - MakeEdgeEnumerator (extent, filter, reserved): filter 9 lists every edge
//   whose two end points lie inside the extent (bounds included), each edge
//   once; every other filter lists every edge once. The enumerator is a
//   snapshot: points added afterwards do not change it.
// - Node, edge and triangle objects are snapshots of the moment they were
//   made (indices, tags, points); they keep the triangulation alive.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/plinthos/Geometry.h"

inline constexpr CLSID CLSID_ProximityTriangulation = MakeGuid("73B80FC3-FF33-11D1-A549-0000F8774F0F");
inline constexpr CLSID CLSID_TriangulationEdge = MakeGuid("9A2A4B77-11CF-11D2-A556-0000F8774F0F");

struct ITriangulationNode;
struct ITriangulationEdge;
struct ITriangulationTriangle;
struct ITriangulationEdgeEnumerator;

struct ITriangulationNodeCount : IUnknown {
  NIMBREL_IID("73B80FBB-FF33-11D1-A549-0000F8774F0F")
  virtual HRESULT get_NodeCount(LONG* count) = 0;  // 3
};

// A 32-bit value held for the caller (-1 while it sets the triangulation up).
struct ITriangulationSetting : IUnknown {
  NIMBREL_IID("671665E5-98DD-11D4-80F3-00C04FA0ADF8")
  virtual HRESULT get_SetUpValue(LONG* value) = 0;  // 3
  virtual HRESULT put_SetUpValue(LONG value) = 0;   // 4
};

struct ITriangulationEdit : IUnknown {
  NIMBREL_IID("6615635A-BFAB-11D2-9F6D-00C04F8ECE27")
  // 3: empties and starts over with the extent's frame; E_INVALIDARG for an
  // empty or degenerate extent.
  virtual HRESULT InitNew(IEnvelope* extent) = 0;
  // 4: see the rules above; index may be null.
  virtual HRESULT AddPoint(const WKSPointZ* point, LONG tag, LONG* index) = 0;
  // 5: E_INVALIDARG for an index outside 1 .. node count + 4.
  virtual HRESULT SetNodeTag(LONG index, LONG tag) = 0;
};

struct ITriangulationRead : IUnknown {
  NIMBREL_IID("A8523EE8-7B16-11D2-9F4B-00C04F8ECE27")
  virtual HRESULT SetEmpty() = 0;                        // 3: no frame, no node
  virtual HRESULT get_Extent(IEnvelope** extent) = 0;    // 4: the frame's extent (a new envelope)
  virtual HRESULT MakeEdgeEnumerator(IEnvelope* extent, LONG filter, IUnknown* reserved,
                                     ITriangulationEdgeEnumerator** out) = 0;  // 5
  virtual HRESULT GetNode(LONG index, ITriangulationNode** node) = 0;          // 6: E_INVALIDARG outside
  virtual HRESULT GetEdge(LONG index, ITriangulationEdge** edge) = 0;          // 7: E_INVALIDARG outside
};

struct ITriangulationNodePoints : IUnknown {
  NIMBREL_IID("9A2A4B72-11CF-11D2-A556-0000F8774F0F")
  virtual HRESULT QueryNodePoint(LONG index, WKSPointZ* point) = 0;  // 3
};

struct ITriangulationNode : IUnknown {
  NIMBREL_IID("8E3B1C70-5B2A-4C47-9F0B-2E61C3D0A611")
  virtual HRESULT get_Index(LONG* index) = 0;  // 3
  virtual HRESULT get_Tag(LONG* tag) = 0;      // 4
  virtual HRESULT QueryPoint(WKSPointZ* point) = 0;  // 5
};

struct ITriangulationEdge : IUnknown {
  NIMBREL_IID("3E541322-1132-11D2-92F7-444553540000")
  virtual HRESULT get_Index(LONG* index) = 0;                           // 3
  virtual HRESULT get_FromNode(ITriangulationNode** node) = 0;          // 4
  virtual HRESULT get_ToNode(ITriangulationNode** node) = 0;            // 5
  virtual HRESULT get_LeftTriangle(ITriangulationTriangle** t) = 0;     // 6: S_FALSE and null when none
  virtual HRESULT get_RightTriangle(ITriangulationTriangle** t) = 0;    // 7: S_FALSE and null when none
  virtual HRESULT QueryFromPoint(WKSPointZ* point) = 0;                 // 8
  virtual HRESULT QueryToPoint(WKSPointZ* point) = 0;                   // 9
};

struct ITriangulationTriangle : IUnknown {
  NIMBREL_IID("5C0A9E41-7D13-4B8E-A2F6-91B0D4E7C352")
  virtual HRESULT get_Index(LONG* index) = 0;                                // 3
  virtual HRESULT get_Node(LONG corner, ITriangulationNode** node) = 0;      // 4: corners 0 to 2, clockwise
};

struct ITriangulationEdgeEnumerator : IUnknown {
  NIMBREL_IID("D41F6B2E-3A85-4E09-8C7D-6B52E0F1A9C4")
  virtual HRESULT Reset() = 0;                            // 3
  virtual HRESULT Next(ITriangulationEdge** edge) = 0;    // 4: S_FALSE and null after the last
};

namespace nimbrel::om {
void RegisterProximityTriangulationClasses();
}  // namespace nimbrel::om
