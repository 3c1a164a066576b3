#pragma once
#include "display/DisplayTypes.h"

struct GCVertices;  // a vertex container of dynamic graphics (render/graphics/GCVertices.h)

// The display's private interface for the host's own extensions.
struct ISkyvanePriv : IUnknown {
  NIMBREL_IID("9F91B690-F938-4308-AE4F-EBC01D428FCD")
  virtual HRESULT ForwardToPriv3(IUnknown* geometries) = 0;  // 3
  virtual HRESULT SetGLColor(double r, double g, double b, double a) = 0;  // 4
  virtual HRESULT SetGLLineWidth(float width) = 0;  // 5
  virtual HRESULT get_HasLayerRecords(VARIANT_BOOL* has) = 0;  // 6
  virtual HRESULT put_GlobalFlag() = 0;  // 7
  virtual HRESULT SaveLayerFile(ILayer* layer, BSTR folder) = 0;  // 8: the layer file beside a cache, forced
  virtual HRESULT put_LayerAlphaThreshold() = 0;  // 9
  virtual HRESULT put_LayerDistanceThresholds() = 0;  // 10
  virtual HRESULT ForwardQuery() = 0;  // 11
  virtual HRESULT ScreenToGlobePoint() = 0;  // 12
  virtual HRESULT AttachLayerToGroup() = 0;  // 13
  virtual HRESULT DrawPolylines(IUnknown* geometries, VARIANT_BOOL onTop) = 0;  // 14
  virtual HRESULT put_SuppressRedraw(VARIANT_BOOL suppress) = 0;  // 15
  virtual HRESULT get_SuppressRedraw(VARIANT_BOOL* suppress) = 0;  // 16
  virtual HRESULT StopEngineWork() = 0;  // 17
  virtual HRESULT put_LayerDistanceThresholdsEx() = 0;  // 18
  virtual HRESULT DrawGreatCircleSegment(WKSPointZ* from, WKSPointZ* to) = 0;  // 19
  virtual HRESULT DrawPolylineGeometry(IUnknown* geometry, VARIANT_BOOL onTop, VARIANT_BOOL draped) = 0;  // 20
  virtual HRESULT put_CookingMode(VARIANT_BOOL on) = 0;  // 21
  virtual HRESULT DrawPolygonGeometry(IUnknown* geometry) = 0;  // 22
  virtual HRESULT DrawDrapedContainer() = 0;  // 23
  virtual HRESULT SurfaceHeightEx(double longitude, double latitude, double z, VARIANT_BOOL fine, VARIANT_BOOL keepExaggeration, double* height, WKSPointZ* point) = 0;  // 24
  virtual HRESULT put_CoordinateOrigin(WKSPointZ origin) = 0;  // 25
  virtual HRESULT get_CoordinateOrigin(WKSPointZ* origin) = 0;  // 26
  virtual HRESULT FindDrapedSurfacePoint(DrapedVertex* vertex, VARIANT_BOOL fine, VARIANT_BOOL keepExaggeration) = 0;  // 27
  virtual HRESULT put_BoolOption28(VARIANT_BOOL on) = 0;  // 28
  virtual HRESULT get_BoolOption28(VARIANT_BOOL* on) = 0;  // 29
  virtual HRESULT BeginStencilDrawing() = 0;  // 30
  virtual HRESULT EndStencilDrawing() = 0;  // 31
  virtual HRESULT DrawGraphicsWithNames(GCVertices* container) = 0;  // 32
  virtual HRESULT SupportsDirectDrawForLayer() = 0;  // 33
  virtual HRESULT SupportsDirectDrawPriv(IUnknown* unused, VARIANT_BOOL* supported, IUnknown** properties) = 0;  // 34
  virtual HRESULT ClearCloakedFeatures(LONG layerOrZero) = 0;  // 35
  virtual HRESULT PrivNop36() = 0;  // 36 (S_OK, nothing done)
  virtual HRESULT GetVectorArrays() = 0;  // 37
  virtual HRESULT PrivOp38() = 0;  // 38
  virtual HRESULT put_VideoLayerState() = 0;  // 39
  virtual HRESULT ApplyVideoLayerState() = 0;  // 40
  virtual HRESULT CloakAndDrawFeatures() = 0;  // 41
  virtual HRESULT DrawFeatureGeometries() = 0;  // 42
  virtual HRESULT CloakFeatures() = 0;  // 43
  virtual HRESULT PrivOp44() = 0;  // 44
  virtual HRESULT ClearPendingVectorItems() = 0;  // 45
  virtual HRESULT AddLayerVectorContainer() = 0;  // 46
  virtual HRESULT UncloakLayerFeature() = 0;  // 47
  virtual HRESULT CloakLayerFeature() = 0;  // 48
  virtual HRESULT get_RenderLock(VARIANT_BOOL* held) = 0;  // 49
  virtual HRESULT put_RenderLock(VARIANT_BOOL hold) = 0;  // 50
  virtual HRESULT put_ViewportRect(LONG columns, LONG rows, LONG column, LONG row) = 0;  // 51
  virtual HRESULT put_TargetPoint(IPoint* point) = 0;  // 52
  virtual HRESULT put_TargetPointXYZ(WKSPointZ* point, VARIANT_BOOL valid) = 0;  // 53
  virtual HRESULT get_TargetPoint(WKSPointZ* point, VARIANT_BOOL* valid) = 0;  // 54
  virtual HRESULT DrawGLPoint(IUnknown* point, VARIANT_BOOL onTop) = 0;  // 55
  virtual HRESULT SetGLPointSize(float size) = 0;  // 56
  virtual HRESULT GetCacheUsage(IUnknown* progress, ULONGLONG* bytes) = 0;  // 57
  virtual HRESULT PrivOp58() = 0;  // 58
  virtual HRESULT GetCloakedExtent() = 0;  // 59
  virtual HRESULT ResetCounter(LONG clearCloakedExtent) = 0;  // 60
  virtual HRESULT GetZeroSurfaceHeight(double longitude, double latitude, double z, double* height, WKSPointZ* point) = 0;  // 61
  virtual HRESULT UncloakAll() = 0;  // 62
  virtual HRESULT PrivOp63() = 0;  // 63
  virtual HRESULT put_RenderGridMesh(VARIANT_BOOL on) = 0;  // 64
  virtual HRESULT get_RenderGridMesh(VARIANT_BOOL* on) = 0;  // 65
  virtual HRESULT put_WithinEditingSession(VARIANT_BOOL on) = 0;  // 66
  virtual HRESULT get_WithinEditingSession(VARIANT_BOOL* on) = 0;  // 67
  virtual HRESULT putref_Listener(IUnknown* listener) = 0;  // 68
  virtual HRESULT ReleaseListener() = 0;  // 69
  virtual HRESULT ClearDirty() = 0;  // 70
  virtual HRESULT SetDirty() = 0;  // 71
  virtual HRESULT put_NearValue(double value) = 0;  // 72
  virtual HRESULT put_FarValue(double value) = 0;  // 73
  virtual HRESULT PrivOp74() = 0;  // 74
  virtual HRESULT ReportProgress() = 0;  // 75
  virtual HRESULT CookLayerTextures() = 0;  // 76
  virtual HRESULT SuspendHeartbeat() = 0;  // 77
  virtual HRESULT ResumeHeartbeat() = 0;  // 78
  // 79: every element under the pixel, near to far, with their container; the
  // index array is the caller's (CoTaskMemFree).
  virtual HRESULT PickSortedByDepth(ISceneViewer* viewer, LONG x, LONG y, IUnknown** container, LONG* count,
                                    LONG** indexes) = 0;
  virtual HRESULT PrivOp80() = 0;  // 80
  virtual HRESULT PrivOp81() = 0;  // 81
  virtual HRESULT PrivOp82() = 0;  // 82
  virtual HRESULT ToggleCustomMode() = 0;  // 83
  virtual HRESULT DrawScreenOverlaysNow() = 0;  // 84
  virtual HRESULT GetScaleForViewDistance(double* scale) = 0;  // 85
  virtual HRESULT RefreshGroupMembers() = 0;  // 86
};
