/*
 * Lets the host's extensions draw geometry, query surface heights, follow feature edits and tune
 * single layers, through one table of slots 3 to 86. The draw methods take no colour, line width
 * or point size; these are set by separate calls in slots 4, 5 and 56, so the order of setting and
 * drawing matters. Layers, features and geometries mostly arrive as plain IUnknown pointers, which
 * means the compiler cannot catch two of them passed in the wrong order.
 */
#pragma once
#include "display/DisplayTypes.h"
#include "platform/com/Variant.h"

// Only pointers to the container pass through this interface, so the full definition is needed
// just where one is filled or drawn.
struct GCVertices;  // a vertex container of dynamic graphics (render/graphics/GCVertices.h)

// The display's private interface for the host's own extensions.
struct ISkyvanePriv : IUnknown {
  NIMBREL_IID("9F91B690-F938-4308-AE4F-EBC01D428FCD")
  virtual HRESULT ForwardToPriv3(IUnknown* geometries) = 0;  // 3
  virtual HRESULT SetGLColor(double r, double g, double b, double a) = 0;  // 4
  virtual HRESULT SetGLLineWidth(float width) = 0;  // 5
  virtual HRESULT get_HasLayerRecords(IUnknown* layer, VARIANT_BOOL* has) = 0;  // 6
  virtual HRESULT put_GlobalFlag(VARIANT_BOOL on) = 0;  // 7
  virtual HRESULT SaveLayerFile(ILayer* layer, BSTR folder) = 0;  // 8: the layer file beside a cache, forced
  virtual HRESULT put_LayerAlphaThreshold(IUnknown* layer, double threshold) = 0;  // 9
  virtual HRESULT put_LayerDistanceThresholds(IUnknown* layer, double nearDistance, double farDistance) = 0;  // 10
  virtual HRESULT ForwardQuery(IUnknown** out) = 0;  // 11
  // Fills a structure the caller provides, so there is no object to release, unlike ScreenToGlobe
  // of ISkyvane3, which returns a point object.
  virtual HRESULT ScreenToGlobePoint(LONG x, LONG y, WKSPointZ* point) = 0;  // 12
  virtual HRESULT AttachLayerToGroup(IUnknown* group, IUnknown* member) = 0;  // 13
  virtual HRESULT DrawPolylines(IUnknown* geometries, VARIANT_BOOL onTop) = 0;  // 14
  // VARIANT_BOOL is a 16-bit type whose true value is -1, so pass VARIANT_TRUE and not 1, and test
  // results against VARIANT_FALSE.
  virtual HRESULT put_SuppressRedraw(VARIANT_BOOL suppress) = 0;  // 15
  virtual HRESULT get_SuppressRedraw(VARIANT_BOOL* suppress) = 0;  // 16
  virtual HRESULT StopEngineWork() = 0;  // 17
  // Takes slot 10's arguments and five more. The separate name matters, because some compilers
  // group overloads in the vtable and would move an overload away from its numbered slot.
  virtual HRESULT put_LayerDistanceThresholdsEx(IUnknown* layer, double nearDistance, double farDistance, LONG a, double b, LONG c, double d, LONG e) = 0;  // 18
  virtual HRESULT DrawGreatCircleSegment(WKSPointZ* from, WKSPointZ* to) = 0;  // 19
  virtual HRESULT DrawPolylineGeometry(IUnknown* geometry, VARIANT_BOOL onTop, VARIANT_BOOL draped) = 0;  // 20
  virtual HRESULT put_CookingMode(VARIANT_BOOL on) = 0;  // 21
  virtual HRESULT DrawPolygonGeometry(IUnknown* geometry) = 0;  // 22
  virtual HRESULT DrawDrapedContainer(GCVertices* container) = 0;  // 23
  virtual HRESULT SurfaceHeightEx(double longitude, double latitude, double z, VARIANT_BOOL fine, VARIANT_BOOL keepExaggeration, double* height, WKSPointZ* point) = 0;  // 24
  // The origin is passed by value, so WKSPointZ must be a complete type here and its size is part
  // of the call; the getter in slot 26 takes a pointer instead.
  virtual HRESULT put_CoordinateOrigin(WKSPointZ origin) = 0;  // 25
  virtual HRESULT get_CoordinateOrigin(WKSPointZ* origin) = 0;  // 26
  // There is no separate result argument: the position to look up and the point found both travel
  // through the same vertex, so a caller that still needs the input keeps a copy.
  virtual HRESULT FindDrapedSurfacePoint(DrapedVertex* vertex, VARIANT_BOOL fine, VARIANT_BOOL keepExaggeration) = 0;  // 27
  virtual HRESULT put_BoolOption28(VARIANT_BOOL on) = 0;  // 28
  virtual HRESULT get_BoolOption28(VARIANT_BOOL* on) = 0;  // 29
  // Pairs with EndStencilDrawing in slot 31, so an early return between the two has to make the
  // end call as well.
  virtual HRESULT BeginStencilDrawing() = 0;  // 30
  virtual HRESULT EndStencilDrawing() = 0;  // 31
  virtual HRESULT DrawGraphicsWithNames(GCVertices* container) = 0;  // 32
  virtual HRESULT SupportsDirectDrawForLayer(IUnknown* layer, VARIANT_BOOL* supported) = 0;  // 33
  virtual HRESULT SupportsDirectDrawPriv(IUnknown* unused, VARIANT_BOOL* supported, IUnknown** properties) = 0;  // 34
  virtual HRESULT ClearCloakedFeatures(IUnknown* layer) = 0;  // 35: layer or null
  virtual HRESULT PrivNop36() = 0;  // 36 (S_OK, nothing done)
  virtual HRESULT FillContainerFromGraphic(IUnknown* graphic, GCVertices* container) = 0;  // 37
  virtual HRESULT ApplySymbolToContainer(IUnknown* symbol, GCVertices* container) = 0;  // 38
  // The VARIANT is passed by value; by COM convention the caller still owns its contents and
  // clears it after the call.
  virtual HRESULT put_VideoLayerState(VARIANT state) = 0;  // 39
  virtual HRESULT ApplyVideoLayerState(IUnknown* layer) = 0;  // 40
  virtual HRESULT CloakAndDrawFeatures(IUnknown* layer, IUnknown* feature) = 0;  // 41
  virtual HRESULT DrawFeatureGeometries(IUnknown* layer, IUnknown* feature) = 0;  // 42
  virtual HRESULT CloakFeatures(IUnknown* layer, IUnknown* feature) = 0;  // 43
  virtual HRESULT SupersedeSelectedSnapshots() = 0;  // 44
  // The edit calls are not adjacent in the table: begin is 45, undo 47, redo 48, commit to the
  // cache 59 and abort 62. Moving them together would renumber the slots between.
  virtual HRESULT BeginEditOperation() = 0;  // 45
  virtual HRESULT ResetLiveContainers() = 0;  // 46
  virtual HRESULT UndoEditOperation() = 0;  // 47
  virtual HRESULT RedoEditOperation() = 0;  // 48
  virtual HRESULT get_RenderLock(VARIANT_BOOL* held) = 0;  // 49
  virtual HRESULT put_RenderLock(VARIANT_BOOL hold) = 0;  // 50
  // The totals come before the position, and all four are LONG, so a swap compiles. Column 2 and
  // row 1 of a split into 4 columns and 3 rows go in as 4, 3, 2, 1.
  virtual HRESULT put_ViewportRect(LONG columns, LONG rows, LONG column, LONG row) = 0;  // 51
  virtual HRESULT put_TargetPoint(IPoint* point) = 0;  // 52
  // A separate flag tells whether there is a target, so no coordinate has to stand for none. Check
  // the flag from slot 54 before using its point.
  virtual HRESULT put_TargetPointXYZ(WKSPointZ* point, VARIANT_BOOL valid) = 0;  // 53
  virtual HRESULT get_TargetPoint(WKSPointZ* point, VARIANT_BOOL* valid) = 0;  // 54
  virtual HRESULT DrawGLPoint(IUnknown* point, VARIANT_BOOL onTop) = 0;  // 55
  virtual HRESULT SetGLPointSize(float size) = 0;  // 56
  // Counts in bytes, while GetCacheFolderUsage of ISkyvane3 reports megabytes as a double; convert
  // before comparing the two.
  virtual HRESULT GetCacheUsage(IUnknown* progress, ULONGLONG* bytes) = 0;  // 57
  virtual HRESULT SelectEditFeature(IUnknown* layer, IUnknown* feature) = 0;  // 58
  virtual HRESULT CommitEditsToCache() = 0;  // 59
  virtual HRESULT ResetCounter(LONG clearCloakedExtent) = 0;  // 60
  virtual HRESULT GetZeroSurfaceHeight(double longitude, double latitude, double z, double* height, WKSPointZ* point) = 0;  // 61
  virtual HRESULT AbortEditOperation() = 0;  // 62
  virtual HRESULT GetLayerZFactor(IUnknown* layer, VARIANT_BOOL* noSurface, double* baseFactor, double* zFactor) = 0;  // 63
  virtual HRESULT put_RenderGridMesh(VARIANT_BOOL on) = 0;  // 64
  virtual HRESULT get_RenderGridMesh(VARIANT_BOOL* on) = 0;  // 65
  virtual HRESULT put_WithinEditingSession(VARIANT_BOOL on) = 0;  // 66
  virtual HRESULT get_WithinEditingSession(VARIANT_BOOL* on) = 0;  // 67
  virtual HRESULT putref_Listener(IUnknown* listener) = 0;  // 68
  virtual HRESULT ReleaseListener() = 0;  // 69
  virtual HRESULT ClearDirty() = 0;  // 70: turns the vector conversion on
  virtual HRESULT SetDirty() = 0;  // 71: turns it off
  virtual HRESULT put_NearValue(double value) = 0;  // 72: heading of the next marker symbols
  virtual HRESULT put_FarValue(double value) = 0;  // 73: their size
  virtual HRESULT IsFeatureEdited(IUnknown* layer, IUnknown* feature, VARIANT_BOOL* edited) = 0;  // 74
  virtual HRESULT ReportProgress(LONG done, LONG total, LONG kind) = 0;  // 75
  virtual HRESULT CookLayerTextures(ILayer* layer, ILayer** cooked, BSTR* textureFile) = 0;  // 76
  virtual HRESULT SuspendHeartbeat() = 0;  // 77
  virtual HRESULT ResumeHeartbeat() = 0;  // 78
  // 79: every element under the pixel, near to far, with their container; the
  // index array is the caller's (CoTaskMemFree).
  virtual HRESULT PickSortedByDepth(ISceneViewer* viewer, LONG x, LONG y, IUnknown** container, LONG* count,
                                    LONG** indexes) = 0;
  // Slots 80 to 82 have no output argument, so a caller that needs the geometry as it was copies
  // it first.
  virtual HRESULT RotateGeometry(IUnknown* geometry, IUnknown* anchor, double angle) = 0;  // 80
  virtual HRESULT ScaleGeometry(IUnknown* geometry, IUnknown* anchor, double factor) = 0;  // 81
  virtual HRESULT MoveGeometry(IUnknown* geometry, double dx, double dy) = 0;  // 82
  virtual HRESULT ToggleCustomMode(LONG mode) = 0;  // 83
  virtual HRESULT DrawScreenOverlaysNow() = 0;  // 84
  virtual HRESULT GetScaleForViewDistance(double* scale) = 0;  // 85
  // The last slot: a method appended after it leaves 3 to 86 where they are.
  virtual HRESULT RefreshGroupMembers(IUnknown* group) = 0;  // 86
};
