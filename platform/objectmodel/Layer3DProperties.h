#pragma once
// The 3D drawing settings a layer carries as one of its extensions, and the
// multi-LOD settings those settings may answer. Only the operations the
// display calls are declared; their slot numbers are in the comments.
#include "platform/com/ComTypes.h"

struct I3DProperties : IUnknown {
  NIMBREL_IID("D6E37794-3374-4A76-B8E8-A2284A3A67A0")
  virtual HRESULT get_Illuminate(VARIANT_BOOL* on) = 0;     // 22: lighting
  virtual HRESULT get_SmoothShading(VARIANT_BOOL* on) = 0;  // 26
  virtual HRESULT get_DepthPriority(LONG* value) = 0;       // 35: handed to a slot that does nothing
  virtual HRESULT get_FaceCulling(LONG* mode) = 0;          // 37: 0 none, 1 back faces, 2 front faces
};

struct IMultiLODSettings : IUnknown {
  NIMBREL_IID("D9678C54-0B02-4FD3-8E93-188CC6FFF429")
  virtual HRESULT ApplyHeightScale() = 0;          // 11: the layer's heights are scaled
  virtual HRESULT put_MultiLODMode(LONG mode) = 0;  // 27
  // 28: non-zero and not negative for a multi-LOD 3D layer.
  virtual HRESULT get_MultiLODMode(LONG* mode) = 0;
  virtual HRESULT get_TreeName(BSTR* name) = 0;  // 30
};

// The editing-related 3D settings of a feature layer (our own interface
// id): how its features are drawn while edited on the globe. A layer
// without it draws edit graphics with the defaults (draped, every feature
// counting as edited).
struct ILayerEditSettings3D : IUnknown {
  NIMBREL_IID("6B1F3C52-8E0A-4C7B-9D21-5A7E0C4F3B18")
  virtual HRESULT get_UseFeatureTransform(VARIANT_BOOL* on) = 0;       // 3
  virtual HRESULT get_PerFeatureCloaking(VARIANT_BOOL* on) = 0;        // 4
  virtual HRESULT get_HeightSourceFlag(VARIANT_BOOL* on) = 0;          // 5
  virtual HRESULT get_PointHeightsFromGeometry(VARIANT_BOOL* on) = 0;  // 6
  virtual HRESULT get_WorldSizedSymbols(VARIANT_BOOL* on) = 0;         // 7
  // 8, 9: the feature-height object: its surface count (non-zero: heights
  // over the zero surface) and its mode.
  virtual HRESULT get_SurfaceCount(LONG* count) = 0;
  virtual HRESULT get_HeightMode(LONG* mode) = 0;
  virtual HRESULT get_FeatureShapeType(LONG* type) = 0;  // 10: 1 point, 2 multipoint, 3 line, 4 polygon
  virtual HRESULT get_ZFactor(double* factor) = 0;       // 11: of the layer's feature data
  // 12: the feature-height object as the layer's feature transformation
  // (IFeatureTransform3D; null when the layer has none).
  virtual HRESULT get_FeatureTransform(IUnknown** transform) = 0;
};

// A layer's feature transformation (our own interface id): the geometry a
// feature is drawn with, from its geometry in the display's reference.
struct IFeatureTransform3D : IUnknown {
  NIMBREL_IID("2E7C5A14-9B3D-4F60-8A1E-6C0D2B9F4E73")
  // 3: out gets a new geometry, or null when the feature keeps its own.
  virtual HRESULT GetDrawnGeometry(IUnknown* display, IUnknown* feature, IUnknown** out, VARIANT_BOOL flag,
                                   IUnknown* geometry) = 0;
};
