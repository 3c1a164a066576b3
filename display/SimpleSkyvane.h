#pragma once
// SimpleSkyvane: the base display COM class, creatable on its own. It draws
// geometries, symbols and 3D primitives through OpenGL without viewers or an
// engine scene (used by cooking hosts and the helper executable), and owns
// what both display classes share: the six locks, the engine manager slot,
// the tile codec, the tessellator, the multi-LOD handler bound to the
// object's own IMultiLODTree callbacks, the helper process links, the
// texture bookkeeping and the drawing state.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cooker/HelperProcessLink.h"
#include "datasources/ZyrVectorSource.h"
#include "display/DisplayTypes.h"
#include "display/IAppDisplay.h"
#include "display/IDisplay3DPriv3.h"
#include "display/IDraw.h"
#include "display/IMarker3DRotationAngles.h"
#include "display/IMultiLODTree.h"
#include "display/IScreenDisplay2.h"
#include "display/IScreenDisplayOverlays.h"
#include "display/ISimpleSkyvaneImpl.h"
#include "display/ISimpleSkyvanePriv.h"
#include "display/ITimeDisplay2.h"
#include "framework/BaseArray.h"
#include "framework/ComPtr.h"
#include "framework/ConnectionPointContainer.h"
#include "framework/Hash.h"
#include "framework/ServerGLContext.h"
#include "platform/com/Variant.h"
#include "platform/plinthos/String.h"
#include "platform/windows/Sync.h"
#include "render/FrameState.h"
#include "textures/TextureWorkBuffers.h"

inline constexpr CLSID CLSID_SimpleSkyvane = MakeGuid("C41A00B4-15D4-4A07-BCFB-70CB961DD594");
// The outgoing interface of the time display connection point.
inline constexpr IID IID_ITimeDisplayEvents = MakeGuid("E99EC344-6801-4FB4-94D7-05E67D67451D");

class gmxiDataSet;
class gmxtManager;
class gmxfManager;
class gmxvScene;
class vozGlobe;
class gmxvGlobeView;
class SkyvaneTess;
struct vozLabel;
struct IFeature;
struct IGeometryEnvironment;
struct IFeatureClass;
namespace drape {
struct V3;
}
struct GCTexture;
struct GCVertices;
struct VectorContainerList;
class SkyvaneMultiLODHandler;
class SkyvaneGlobeView;
namespace MLT {
class MLT_Handler;
class SphereNode;
}
class NodeBuildContext;
class MeshBuffers;
struct LayerInfo;
class GCacheTree;

// One globe view of the display (view 0 is the main globe).
struct ViewRecord {
  vozGlobe* globe = nullptr;        // owned
  SkyvaneGlobeView* view = nullptr;  // owned
  velmar::BaseArray<LayerInfo*>* layers = nullptr;  // the records drawn in the view, not owned
  void* reserved = nullptr;
};
// Deletes the record's view, its globe, its layer array and the record.
void DeleteViewRecord(ViewRecord* record);

// Holder of an interface whose slot 3 is told (with 0) before it is released.
void ReleaseWithNotify(IUnknown** holder);

// The display's Z transform of drawn heights (the record the feature
// sources take with every feature).
using ZTransform = DisplayZSettings;

class SimpleSkyvane : public velmar::ConnectionPointContainer,
                      public IAppDisplay,
                      public IScreenDisplay2,
                      public IDraw,
                      public IDisplay3DPriv3,
                      public ISimpleSkyvaneImpl,
                      public IMarker3DRotationAngles,
                      public ITimeDisplay2,
                      public ISimpleSkyvanePriv,
                      public IScreenDisplayOverlays,
                      public IMultiLODTree {
 public:
  explicit SimpleSkyvane(IUnknown* outer = nullptr);
  ~SimpleSkyvane() override;

  VELMAR_DELEGATING_UNKNOWN

  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override;
  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;

  // ---- process-wide counts ----
  static std::atomic<LONG>& ObjectCount();  // live SimpleSkyvane objects (both classes)

  // ---- the COM slots (order and owners: the interface headers) ----
  // IScreenDisplay
  HRESULT get_Transform(IUnknown** transform) override;  // 3
  HRESULT putref_Transform(IUnknown* transform) override;  // 4
  HRESULT DisplayReserved5() override;  // 5
  HRESULT DisplayReserved6() override;  // 6
  HRESULT DisplayReserved7() override;  // 7
  HRESULT DisplayReserved8() override;  // 8
  HRESULT DisplayReserved9() override;  // 9
  HRESULT DisplayReserved10() override;  // 10
  HRESULT DisplayReserved11() override;  // 11
  HRESULT DisplayReserved12() override;  // 12
  HRESULT DisplayReserved13() override;  // 13
  HRESULT DisplayReserved14() override;  // 14
  HRESULT DisplayReserved15() override;  // 15
  HRESULT get_DeviceValue(LONG* value) override;  // 16
  HRESULT DisplayReserved17() override;  // 17
  HRESULT DisplayReserved18() override;  // 18
  HRESULT DrawPoint(IGeometry* point) override;  // 19
  HRESULT DrawMultipoint(IGeometry* multipoint) override;  // 20
  HRESULT DisplayReserved21() override;  // 21
  HRESULT DrawPolyline(IGeometry* polyline) override;  // 22
  HRESULT DrawPolygon(IGeometry* polygon) override;  // 23
  HRESULT DrawText(IGeometry* anchor, BSTR text) override;  // 24
  HRESULT SetSymbol(IUnknown* symbol) override;  // 25
  HRESULT DisplayReserved26() override;  // 26
  HRESULT DisplayReserved27() override;  // 27
  HRESULT DisplayReserved28() override;  // 28
  HRESULT get_MainViewerWindow(HWND* window) override;  // 29
  HRESULT DisplayReserved30() override;  // 30
  HRESULT DisplayNop31() override;  // 31
  HRESULT DisplayNop32() override;  // 32
  HRESULT DisplayReserved33() override;  // 33
  HRESULT DisplayNop34() override;  // 34
  HRESULT DisplayReserved35() override;  // 35
  HRESULT DisplayReserved36() override;  // 36
  HRESULT DisplayReserved37() override;  // 37
  HRESULT DisplayReserved38() override;  // 38
  HRESULT DisplayReserved39() override;  // 39
  HRESULT DisplayReserved40() override;  // 40
  HRESULT DisplayReserved41() override;  // 41
  HRESULT DisplayReserved42() override;  // 42
  HRESULT DisplayReserved43() override;  // 43
  HRESULT DisplayReserved44() override;  // 44
  HRESULT DisplayReserved45() override;  // 45
  HRESULT DisplayReserved46() override;  // 46
  HRESULT DisplayReserved47() override;  // 47
  HRESULT DisplayReserved48() override;  // 48
  HRESULT GetZeroValue(LONG* value) override;  // 49
  HRESULT DisplayReserved50() override;  // 50
  HRESULT get_OverlayObject(IUnknown** overlay) override;  // 51
  HRESULT putref_OverlayObject(IUnknown* overlay) override;  // 52
  HRESULT DisplayReserved53() override;  // 53
  HRESULT DisplayReserved54() override;  // 54
  HRESULT InvalidateRect(LONG deviceContext, LONG value, RECT* rect) override;  // 55
  HRESULT DisplayReserved56() override;  // 56
  HRESULT DisplayReserved57() override;  // 57
  HRESULT DisplayReserved58() override;  // 58
  HRESULT DisplayReserved59() override;  // 59
  HRESULT DisplayReserved60() override;  // 60
  HRESULT DisplayReserved61() override;  // 61
  HRESULT DisplayReserved62() override;  // 62
  HRESULT DisplayReserved63() override;  // 63
  HRESULT DisplayReserved64() override;  // 64
  HRESULT DisplayReserved65() override;  // 65
  HRESULT DisplayReserved66() override;  // 66
  // IAppDisplay
  HRESULT AppDisplayNop67() override;  // 67
  HRESULT GetSiblingInterface(IUnknown** display) override;  // 68
  HRESULT GetSiblingInterface2(IUnknown** display) override;  // 69
  HRESULT get_One(LONG* one) override;  // 70
  HRESULT GetSiblingInterface3(LONG unused, IUnknown** display) override;  // 71
  // IScreenDisplay2
  HRESULT ScreenDisplay2Nop67() override;  // 67
  HRESULT ScreenDisplay2Nop68() override;  // 68
  HRESULT GetZeroValues(LONG* first, LONG* second) override;  // 69
  HRESULT ScreenDisplay2Nop70() override;  // 70
  HRESULT EnterDrawScope() override;  // 71
  HRESULT LeaveDrawScope() override;  // 72
  HRESULT ScreenDisplay2Nop73() override;  // 73
  // IDraw
  HRESULT DrawReserved3() override;  // 3
  HRESULT DrawReserved4() override;  // 4
  HRESULT Draw(IGeometry* geometry) override;  // 5
  HRESULT get_DrawParameter(VARIANT* value) override;  // 7
  HRESULT put_DrawParameter(VARIANT value) override;  // 8
  HRESULT get_DrawExtent(IEnvelope** extent) override;  // 9
  // IDisplay3DPriv3
  HRESULT Priv3DReserved3() override;  // 3
  HRESULT put_OptionFlagA(VARIANT_BOOL on) override;  // 4
  HRESULT get_OptionFlagA(VARIANT_BOOL* on) override;  // 5
  HRESULT put_OptionFlagB(VARIANT_BOOL on) override;  // 6
  HRESULT get_OptionFlagB(VARIANT_BOOL* on) override;  // 7
  HRESULT Priv3DReserved8() override;  // 8
  HRESULT UnpackNormal(double packed, IUnknown* vector, VARIANT_BOOL* valid) override;  // 9
  HRESULT Priv3DReserved10() override;  // 10
  HRESULT UnpackTextureCoordinates(double packed, double* s, double* t, void* reserved) override;  // 11
  HRESULT CheckTessellator(LONG value) override;  // 12
  HRESULT AddTriangleStrip(LONG first, LONG end, double* xy, double* z, double* m) override;  // 13
  HRESULT AddTriangleFan(LONG first, LONG end, double* xy, double* z, double* m) override;  // 14
  HRESULT Priv3DReserved15() override;  // 15
  HRESULT Priv3DReserved16() override;  // 16
  HRESULT Priv3DReserved17() override;  // 17
  HRESULT Priv3DReserved18() override;  // 18
  HRESULT Priv3DReserved19() override;  // 19
  HRESULT Priv3DReserved20() override;  // 20
  HRESULT Priv3DReserved21() override;  // 21
  HRESULT Priv3DReserved22() override;  // 22
  HRESULT Priv3DReserved23() override;  // 23
  HRESULT Priv3DReserved24() override;  // 24
  HRESULT Priv3DReserved25() override;  // 25
  HRESULT Priv3DReserved26() override;  // 26
  HRESULT Priv3DReserved27() override;  // 27
  HRESULT Priv3DReserved28() override;  // 28
  HRESULT Priv3DReserved29() override;  // 29
  HRESULT Priv3DReserved30() override;  // 30
  HRESULT Priv3DReserved31() override;  // 31
  HRESULT CopyImageToBuffer(const void* pixels, LONG width, LONG height, LONG unused, void** out) override;  // 32
  HRESULT putref_ViewObject(IGeometry* geometry, IUnknown* object, SHORT value) override;  // 33
  HRESULT Priv3DReserved34() override;  // 34
  HRESULT Priv3DReserved35() override;  // 35
  HRESULT get_ConstantZ(double* z) override;  // 36
  HRESULT put_ConstantZ(double z) override;  // 37
  HRESULT get_ZOffset(double* offset) override;  // 38
  HRESULT put_ZOffset(double offset) override;  // 39
  HRESULT get_ZFactor(double* factor) override;  // 40
  HRESULT put_ZFactor(double factor) override;  // 41
  HRESULT Priv3DReserved42() override;  // 42
  HRESULT Priv3DReserved43() override;  // 43
  HRESULT Priv3DReserved44() override;  // 44
  HRESULT put_IsSelecting(VARIANT_BOOL on) override;  // 45
  HRESULT get_IsSelecting(VARIANT_BOOL* on) override;  // 46
  HRESULT Priv3DReserved47() override;  // 47
  HRESULT Priv3DReserved48() override;  // 48
  HRESULT Priv3DReserved49() override;  // 49
  HRESULT DrawMultiPatch(IGeometry* multipatch) override;  // 50
  HRESULT Priv3DReserved51() override;  // 51
  HRESULT Priv3DReserved52() override;  // 52
  HRESULT Priv3DReserved53() override;  // 53
  HRESULT get_DrawFlags(LONG* flags) override;  // 54
  HRESULT put_DrawFlags(LONG flags) override;  // 55
  HRESULT Priv3DReserved56() override;  // 56
  HRESULT Priv3DReserved57() override;  // 57
  HRESULT ResetViewState() override;  // 58
  HRESULT Priv3DReserved59() override;  // 59
  HRESULT Priv3DReserved60() override;  // 60
  HRESULT Priv3DReserved61() override;  // 61
  HRESULT Priv3DReserved62() override;  // 62
  HRESULT Priv3DReserved63() override;  // 63
  HRESULT Priv3DReserved64() override;  // 64
  HRESULT BeginTriangles() override;  // 65
  HRESULT EndPrimitive() override;  // 66
  HRESULT SetPickNames(LONGLONG name) override;  // 67
  HRESULT Priv3DReserved68() override;  // 68
  HRESULT SetPolygonNormal(LONG count, WKSPoint* ring, double* z) override;  // 69
  HRESULT BeginLineStrip() override;  // 70
  HRESULT EndLineStrip() override;  // 71
  HRESULT BeginTriangleStrip() override;  // 72
  HRESULT EndTriangleStripPrimitive() override;  // 73
  HRESULT BeginTriangleFan() override;  // 74
  HRESULT EndTriangleFanPrimitive() override;  // 75
  HRESULT Priv3DReserved76() override;  // 76
  HRESULT Priv3DReserved77() override;  // 77
  HRESULT BeginPrimitive(LONG count, VARIANT_BOOL texture, VARIANT_BOOL normals) override;  // 78
  HRESULT AddVertices79(double* position) override;  // 79
  HRESULT AddVertices80(double* position, double* texture) override;  // 80
  HRESULT AddVertices81(double* position, double* normal) override;  // 81
  HRESULT AddVertices82(double* position, double* texture, double* normal) override;  // 82
  HRESULT TessBeginPolygon(LONG contourType, VARIANT_BOOL texture, VARIANT_BOOL normals) override;  // 83
  HRESULT TessNextContour(LONG contourType) override;  // 84
  HRESULT TessEndPolygon() override;  // 85
  HRESULT TessVertex(WKSPointZ* point) override;  // 86
  HRESULT TessVertexWithData(double* position, double* texture) override;  // 87
  HRESULT TessVertexWithData2(double* position, double* normal) override;  // 88
  HRESULT TessVertexWithData3(double* position, double* texture, double* normal) override;  // 89
  HRESULT SetColor90(double r, double g, double b) override;  // 90
  HRESULT SetColor91(double r, double g, double b, double a) override;  // 91
  HRESULT SetAlpha(double a) override;  // 92
  HRESULT ResetColor() override;  // 93
  HRESULT ResetAlpha() override;  // 94
  HRESULT SetLineWidth(LONG width) override;  // 95
  HRESULT DefineTextureTable(LONG width, LONG height, LONG channels, LONG byteCount, LONG compressionType,
                             const BYTE* pixels, LONG* number) override;  // 96
  HRESULT SetTexture(LONG index) override;  // 97
  HRESULT Priv3DReserved98() override;  // 98
  HRESULT Priv3DReserved99() override;  // 99
  HRESULT Priv3DReserved100() override;  // 100
  HRESULT Priv3DReserved101() override;  // 101
  HRESULT ClearDepthOffset() override;  // 102
  HRESULT SetDepthOffset(LONG level) override;  // 103
  HRESULT SetDepthOffsetEight() override;  // 104
  HRESULT Priv3DReserved105() override;  // 105
  HRESULT EnableBackFaceCulling() override;  // 106
  HRESULT Priv3DReserved107() override;  // 107
  HRESULT Priv3DReserved108() override;  // 108
  HRESULT Priv3DReserved109() override;  // 109
  HRESULT Priv3DReserved110() override;  // 110
  HRESULT BeginFacetNormals(double* xy, double* z, double* m, LONG kind) override;  // 111
  HRESULT ComputePolygonNormal(LONG count, WKSPoint* ring, double* z, double* m, WKSPointZ* out) override;  // 112
  HRESULT Priv3DReserved113() override;  // 113
  HRESULT NextFacetNormal(double x, double y, double z, double m, WKSPointZ* out) override;  // 114
  HRESULT EndFacetNormals() override;  // 115
  HRESULT Priv3DReserved116() override;  // 116
  HRESULT Priv3DReserved117() override;  // 117
  HRESULT put_StoredDouble(double value) override;  // 118
  HRESULT get_StoredDouble(double* value) override;  // 119
  HRESULT put_StoredLong(LONG value) override;  // 120
  HRESULT get_StoredLong(LONG* value) override;  // 121
  HRESULT SetPolygonNormal2(LONG count, WKSPoint* ring, double* z) override;  // 122
  HRESULT put_StoredLong2(LONG value) override;  // 123
  HRESULT get_StoredLong2(LONG* value) override;  // 124
  HRESULT SetNameList(IUnknown* source, IUnknown* labels) override;  // 125
  HRESULT ClearNameList() override;  // 126
  HRESULT RemoveNameFromList(IUnknown* item) override;  // 127
  HRESULT put_StoredShort(SHORT value) override;  // 128
  HRESULT get_StoredShort(SHORT* value) override;  // 129
  HRESULT Priv3DReserved130() override;  // 130
  HRESULT Priv3DReserved131() override;  // 131
  HRESULT DrawPolylines(IUnknown* geometries, VARIANT_BOOL onTop) override;  // 132
  HRESULT SetGLColor(double r, double g, double b, double a) override;  // 133
  HRESULT SetGLLineWidth(float width) override;  // 134
  HRESULT Priv3DReserved135() override;  // 135
  HRESULT DrawGLPoint(IUnknown* point, VARIANT_BOOL onTop) override;  // 136
  HRESULT SetGLPointSize(float size) override;  // 137
  HRESULT Priv3DReserved138() override;  // 138
  // ISimpleSkyvaneImpl
  HRESULT Initialize(IUnknown* scene) override;  // 3
  HRESULT LoadDataSetTables(vozDataSet* dataSet, LayerInfo* record, IUnknown* layer) override;  // 4
  HRESULT SaveDataSetTables() override;  // 5
  // Frees every texture record of the display's texture table and empties
  // its hashes (the textures the drawing cached).
  void ForgetTextureRecords();
  HRESULT get_EngineManager(vozManager** manager) override;  // 6
  HRESULT get_DataLibrary(DataLibrary** library) override;  // 7
  HRESULT OpenCacheDataSet(BSTR cachePath, ILayerGlobeProperties* properties, IEnumLayer** result) override;  // 8
  HRESULT SupportsDirectDraw(VARIANT_BOOL* supported) override;  // 9
  HRESULT get_CurrentSymbolIndex(LONG* index) override;  // 10
  HRESULT get_ObjectPointer(void** object) override;  // 11
  HRESULT get_MultiLODHandler(void** handler) override;  // 12
  HRESULT get_ProgressMessage(BSTR* message) override;  // 13
  HRESULT get_ProgressPercent(LONG* percent) override;  // 14
  // IMarker3DRotationAngles
  HRESULT GetRotationAngles(IUnknown* symbol, double* x, double* y, double* z) override;  // 3
  HRESULT SetRotationAngles(IUnknown* symbol, double x, double y, double z) override;  // 4
  // ITimeDisplay2
  HRESULT get_TimeObjectA(IUnknown** value) override;  // 3
  HRESULT put_TimeObjectA(IUnknown* value) override;  // 4
  HRESULT get_TimeObjectB(IUnknown** value) override;  // 5
  HRESULT put_TimeObjectB(IUnknown* value) override;  // 6
  HRESULT get_TimeValue(LONG* value) override;  // 7
  HRESULT put_TimeValue(LONG value) override;  // 8
  // ISimpleSkyvanePriv
  HRESULT InitGLExtensions() override;  // 3
  HRESULT ConvertToDDT(const WCHAR* path) override;  // 4
  HRESULT CookTile(const WCHAR* line) override;  // 5
  HRESULT GetCurrentEntry(IUnknown** entry) override;  // 6
  // IScreenDisplayOverlays
  HRESULT OverlaysNop3() override;  // 3
  HRESULT get_OverlaysEnabled(VARIANT_BOOL* enabled) override;  // 4
  HRESULT putref_OverlayCallback(IUnknown* callback) override;  // 5
  // IMultiLODTree (the members live in cooker/skyvane/)
  HRESULT WrapLayerDrawObject(IUnknown* layer) override;  // 3
  HRESULT ResetLayerDrawObject(IUnknown* layer) override;  // 4
  HRESULT AttachLODNode(MLT::SphereNode* node) override;  // 5
  HRESULT GetLODNode(int64_t id, MLT::SphereNode** node) override;  // 6
  HRESULT SetLevelThreshold(LONG level, double threshold) override;  // 7
  HRESULT NormalizeLODNodes(LONG value) override;  // 8
  HRESULT SaveMultiLODData(BSTR path) override;  // 9
  HRESULT LoadMultiLODData(BSTR path) override;  // 10
  HRESULT SelectCurrentLODRoot(BSTR treeName, IUnknown* featureLayer, IUnknown* cancelTracker,
                               VARIANT_BOOL flag) override;  // 11
  HRESULT ResetNodeCount(IUnknown* featureClass) override;  // 12
  HRESULT Clear(VARIANT_BOOL reinitialise) override;  // 13
  HRESULT SetProgressPosition(LONG position, LONG maximum) override;  // 14
  HRESULT get_Cancelled(VARIANT_BOOL* cancelled) override;  // 15
  HRESULT GetNullObject(IUnknown** object) override;  // 16
  HRESULT SetTransparency(IUnknown* object, LONG transparency) override;  // 17
  HRESULT MLTNop18() override;  // 18
  HRESULT BeginWireframe(float lineWidth, float pointSize) override;  // 19
  HRESULT EndWireframe() override;  // 20
  HRESULT AddMultiLODLayer(IUnknown* layer, IUnknown* properties3D, IUnknown* sceneNode) override;  // 21
  HRESULT BuildMLT(IUnknown* featureLayer) override;  // 22
  HRESULT SetProgressMessage(BSTR text, LONG itemCount) override;  // 23
  HRESULT ShowLayer(IUnknown* layer) override;  // 24
  HRESULT HideLayer(IUnknown* layer) override;  // 25
  HRESULT GetLODNodeSizes(int64_t id, LONG* meshSize, LONG* textureSize, LONG* regionsSize, LONG* regionIDsSize,
                          MLT::SphereNode** node) override;  // 26
  HRESULT GetLODNodeMeshData(int64_t id, LONG* size, const uint8_t** data) override;  // 27
  HRESULT GetLODNodeTextureData(int64_t id, LONG* size, const uint8_t** data) override;  // 28
  HRESULT GetLODNodeRegionsData(int64_t id, LONG* size, const uint8_t** data) override;  // 29
  HRESULT GetLODNodeRegionIDsData(int64_t id, LONG* size, const uint8_t** data) override;  // 30
  HRESULT SetLODNodeMeshData(int64_t id, LONG size, const uint8_t* data) override;  // 31
  HRESULT SetLODNodeTextureData(int64_t id, LONG size, const uint8_t* data) override;  // 32
  HRESULT SetLODNodeRegionsData(int64_t id, LONG size, const uint8_t* data) override;  // 33
  HRESULT SetLODNodeRegionIDsData(int64_t id, LONG size, const uint8_t* data) override;  // 34
  HRESULT SetLODNodeTextureDataDDS(int64_t id, LONG size, const uint8_t* data) override;  // 35
  HRESULT put_PrintingExportingFlag(SHORT value) override;  // 36
  HRESULT ProcessCommand(BSTR command, SHORT inProcess) override;  // 37
  HRESULT ConvertNodeTextureToDDS(int64_t id) override;  // 38
  HRESULT Cancel() override;  // 39
  HRESULT OutputFeatureNode(IUnknown* feature, IUnknown* geometry, SHORT drape) override;  // 40
  HRESULT CountLeafNode(float size, int64_t* count) override;  // 41
  HRESULT SetMLTDataWriter(MLT::MLT_DataReadWriter* writer) override;  // 42
  HRESULT CompressTextureToDDS(int64_t id, LONG* size, const uint8_t** data, MLT::TextureEncodeBuffers* buffers,
                               const MLT::TextureInput* texture) override;  // 43
  HRESULT CompressTextureDXT(int64_t id, LONG* size, const uint8_t** data) override;  // 44
  HRESULT CompressTextureETC2(int64_t id, LONG* size, const uint8_t** data, MLT::TextureEncodeBuffers* buffers,
                              const MLT::TextureInput* texture) override;  // 45
  HRESULT SetSceneLayerJSON(BSTR name, IUnknown* json) override;  // 46
  HRESULT GetSceneLayerJSON(BSTR name, IUnknown** json) override;  // 47
  HRESULT CompressPBRTexturesBasis(int64_t id, LONG* size, const uint8_t** data, MLT::TextureEncodeBuffers* buffers,
                                   const MLT::TextureInput* texture, LONG channel) override;  // 48

  // ---- the multi-LOD tree cook (cooker/skyvane/) ----
  MLT::MLT_Handler* Handler() const;
  // The layer's first extension answering ILayerGlobeProperties (AddRef'd),
  // or null.
  IUnknown* GetLayerSceneExtension(IUnknown* layer);
  static HRESULT CookMultiLODTree(SimpleSkyvane* display, IUnknown* layer);
  static HRESULT ScanFeatures(SimpleSkyvane* display, IUnknown* layer);
  static HRESULT ApplyLayerTransparency(SimpleSkyvane* display, IUnknown* layer);
  static void ClusterLeafNodes(SimpleSkyvane* display);
  static int ClusterIndexLevels(SimpleSkyvane* display);
  static int PopulateInteriorNodes(SimpleSkyvane* display);
  // The node's content out of its one to four children (cooker/skyvane/MergeNodes.cpp).
  static bool MergeNodes(SimpleSkyvane* display, NodeBuildContext* context, MLT::MLT_Handler* handler,
                         MLT::SphereNode* node, MeshBuffers* buffers, bool interiorLOD);
  static bool PopulateInteriorNode(SimpleSkyvane* display, NodeBuildContext* context, MLT::MLT_Handler* handler,
                                   MLT::SphereNode* node, MeshBuffers* buffers, bool interiorLOD);
  static int BakeNodeTexture(SimpleSkyvane* display, NodeBuildContext* context, int channel);
  // Node grouping (cooker/skyvane/NodeGrouping.cpp).
  static int64_t ClusterNodes(SimpleSkyvane* display, int count, const int64_t* ids, MeshBuffers* buffers,
                              bool buildContent, bool keepChildren, bool retireChildren);
  static int ClusterNodeGroups(SimpleSkyvane* display, int material, int count, const int64_t* ids,
                               MeshBuffers* buffers);
  static bool ComputeParentSphere(SimpleSkyvane* display, MLT::SphereNode* const* children, MLT::SphereNode* node);
  static void GeoToUnitXYZ(SimpleSkyvane* display, double longitude, double latitude, double height, double* x,
                           double* y, double* z);
  static void GeoToXYZ(SimpleSkyvane* display, double longitude, double latitude, double height, double* x, double* y,
                       double* z);
  static void ReadCookerSettings();
  static HRESULT ReadOutputDDSSetting(SimpleSkyvane* display);
  // The largest distance from centre to a vertex of geometry (geocentric,
  // in globe radii, for a geographic scene); 0 when it has no vertex.
  static double GetGeometryRadius(SimpleSkyvane* display, const WKSPointZ& centre, IUnknown* geometry);
  // Hands a texture file to the in-process conversion (the path is kept
  // in lastConvertedPath).
  HRESULT ConvertTextureFile(const String& path);
  // The helper tile cook's source released and forgotten.
  void ReleaseTileCookSource();
  // Releases the cook state's objects and lists (by the destructor body).
  void ReleaseCookState();

  // ---- drawing state helpers the slots share ----
  // The one body of every slot the display does not implement.
  static HRESULT NotImplemented() { return E_NOTIMPL; }
  // The answer of slots whose operation comes with later work.
  static HRESULT NotYetAvailable() { return E_NOTIMPL; }

  // Converts a geometry into the display's vector containers: the frame
  // work provides it.
  virtual void GeometryToVectorContainers(IUnknown* geometry);

  // Longitude within -360..360 and latitude within -90..90 (bounds included; NaN is not).
  static bool IsGlobePosition(double longitude, double latitude);
  // The surface height (metres) and point at a longitude and latitude on the
  // first view; E_INVALIDARG (height 0) outside -360..360 and -90..90, E_FAIL
  // (height 0) while the globe radius is unknown.
  HRESULT GetSurfaceHeight(double longitude, double latitude, double z, VARIANT_BOOL fine,
                           VARIANT_BOOL keepExaggeration, double* height, WKSPointZ* point);
  // The point (in and out) and its height above the globe (metres) on the
  // first view's surface or, with zeroSurface, the bare globe; the view's
  // elevation bias is multiplied by biasFactor for the query and put back.
  HRESULT QuerySurfacePoint(bool zeroSurface, double longitude, double latitude, double z, bool fine,
                            float biasFactor, double* height, WKSPointZ* point);

  // The time service of an object: its inner object (IClone slot 3) as
  // {4CE86E17-...} (A) or {F6CBA4A3-...} (B); null and S_OK for a null object.
  static HRESULT FindServiceA(IUnknown* object, IUnknown** out);
  static HRESULT FindServiceB(IUnknown* object, IUnknown** out);
  // target = source as the geometry environment (null when source is null
  // or does not answer it).
  static void SetInterfacePtr(velmar::ComPtr<IGeometryEnvironment>& target, const velmar::ComPtr<IUnknown>& source);
  // True when a and b are different COM objects: false for the same pointer
  // or the same IUnknown identity (the name says the opposite; callers rely
  // on the answer as it is).
  static bool IsSameComObject(IUnknown* a, IUnknown* b);
  // Replaces a time object by the service find gives of value and tells the sinks.
  HRESULT PutTimeObject(IUnknown** held, HRESULT (*find)(IUnknown*, IUnknown**), IUnknown* value);
  // Tells the time display's sinks of a change (old and new value).
  void FireTimeDisplayChanged(const VARIANT& oldValue, const VARIANT& newValue);

  // Read by tests and the display's other parts.
  bool IsRecording() const { return recordingFlagA != 0 || recordingFlagB != 0; }

  // ---- fields (defaults as the constructor sets them) ----
  std::atomic<uint8_t> redrawPending{1};  // set by loader workers and timers too
  VARIANT_BOOL isNavigating = 0;
  VARIANT_BOOL visible = -1;
  int16_t currentSymbolIndex = -1;
  double storedDouble = 1.0;
  LONG storedLong = 3;
  LONG storedLong2 = 3;
  SHORT storedShort = 0;
  double drawFactors[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  velmar::ComPtr<IEnvelope> envelope;
  uint8_t engineDataPresent = 1;
  velmar::BaseArray<LayerInfo*> layerRecords;
  velmar::BaseArray<ViewRecord*> viewRecords;
  velmar::ComPtr<IUnknown> displayTransformation;  // as {E6BDB000-4D35-11D0-98BE-00805F7CED21}
  IUnknown* spatialReference = nullptr;            // counted
  velmar::ComPtr<IUnknown> tableObject;            // as {7767A6F1-69D1-11D4-9F66-00C04F6BDF0D}
  velmar::ComPtr<IUnknown> overlayObject;          // the host's cancel tracker (slots 51/52)
  velmar::BaseArray<IUnknown*> perViewArrays[2];
  velmar::BaseArray<GCTexture*> textureRecords;
  velmar::Hash<uint32_t, uint32_t, velmar::HashProcIdentity> textureIdHash{17};
  double globeRadius = -1.0;
  IUnknown* globe = nullptr;  // weak
  vozManager* engineManager = nullptr;
  DataLibrary* dataLibrary = nullptr;
  velmar::ComPtr<IUnknown> selectionColor;  // as IColor {20CD40B0-8F3D-11D0-8590-0800091A2A72}
  double terrainScale = 1.0;
  uint32_t depthClampProgramId = 0;
  uint8_t hasDepthClampProgram = 0;
  uint8_t hasNvDepthClamp = 0;
  uint8_t hasTwoSidedStencil = 0;
  uint8_t hasAtiSeparateStencil = 0;
  double symbolColorFactors[4] = {1, 1, 1, 1};
  float symbolColorFactorF = 1.0f;
  velmar::ComPtr<IUnknown> document;  // the thread's GlobeDocument as {D2BCAF32-541C-4965-9980-AAE56AB3A964}
  HelperProcessLink helperLinks[3];   // the first holds gpuCompression
  class TileCookSource* tileCookSource = nullptr;  // the helper's tile cook (CookTile), owned
  String textureExtension;
  bool textureExtensionKnown = false;  // worked out once (GetTextureFormatSuffix)
  std::vector<uint32_t> freeQueries;   // occlusion queries handed back by drawing trees
  uint8_t helperAvailable = 0;
  uint8_t keepHelperRunning = 1;
  ServerGLContext serverGLContext;
  SkyvaneMultiLODHandler* multiLODHandler = nullptr;
  double surfaceHuggingThreshold = 9e-08;  // squared
  std::vector<GCVertices*> deferredDrawContainer;
  SimpleSkyvane* ownerDisplay = nullptr;
  velmar::Hash<int64_t, VectorContainerList*, velmar::HashProcDjb2> recordHash{17};
  String blankText;
  LONG wkid = 4326;
  LONG wkid2 = 101;
  ZTransform zTransform;
  // The view state (putref_ViewObject, ResetViewState): the geometry and
  // object (counted), their values and the pending view draw.
  velmar::ComPtr<IGeometry> viewGeometry;
  velmar::ComPtr<IUnknown> viewObject;
  SHORT viewValueFirst = 0;
  SHORT viewValueSecond = 0;
  LONG pendingViewDraw = 0;
  // The geometry in the reference target, as a projected copy when it is in
  // another one (the caller's geometry is never changed); the geometry
  // itself when it already is in that reference or cannot be projected.
  static velmar::ComPtr<IGeometry> GeometryInReference(IGeometry* geometry, IUnknown* target);
  // The multipatch drawing (display/SimpleSkyvaneMultiPatch.cpp): the object
  // model's drawer (made on first use, kept) and the one part to draw (-1:
  // every part).
  velmar::ComPtr<IUnknown> multiPatchDrawer;
  LONG selectedPart = -1;
  // Draws a multipatch through the drawer onto this display: with
  // wholeParts every part in one go, else all parts (or the selected one)
  // opaque before translucent; S_OK with nothing drawn for a geometry that
  // is not a multipatch, E_FAIL without a drawer.
  HRESULT DrawWithMultiPatchDrawer(IGeometry* multipatch, bool wholeParts);
  // The name list: names (owned) and their items (counted), entry by entry.
  velmar::BaseArray<String*> nameListNames;
  velmar::BaseArray<IUnknown*> nameListItems;
  IUnknown* timeObjectA = nullptr;  // counted
  IUnknown* timeObjectB = nullptr;  // counted
  LONG timeValue = 0;
  bool zFactorLocked = false;  // held by the facet normals and the multi-LOD feature scan
  // ---- immediate-mode primitives (display/SimpleSkyvanePrimitives.cpp) ----
  // The open primitive's OpenGL mode (0 none, 3 line strip, 4 triangles, 5
  // strip, 6 fan), the depth-offset level colours are tagged with, and
  // whether a tessellated polygon is open (it holds the handler's loading
  // lock until it ends).
  LONG primitiveMode = 0;
  LONG depthOffsetLevel = 0;
  bool tessPolygonOpen = false;
  // The object model's 3D property encoder (packing of M values), made with
  // the display.
  velmar::ComPtr<IUnknown> propertyEncoder;
  // The handler while it records a layer (null otherwise).
  MLT::MLT_Handler* RecordingHandler() const;
  // Ends an open tessellated polygon and leaves the loading lock.
  void EndOpenTessPolygon();
  // One vertex of slots 79 to 82 (texture, normal: null when the slot has none).
  HRESULT AddVertexOf(int slot, double* position, double* texture, double* normal);
  // A colour node of the current colour (alpha from it unless opaque).
  HRESULT AddCurrentColorNode(bool opaque);
  // ---- polygon and facet normals (display/SimpleSkyvaneNormals.cpp) ----
  // The normal of the next primitive (stored negated, as drawing trees keep
  // normals) until it ends.
  bool hasPolygonNormal = false;
  float polygonNormal[3] = {0, 0, 0};
  // Facet normals (active while zFactorLocked): strip or fan, the strip's
  // turn, the vertices still to answer the first normal, the anchor, the two
  // edges and the current normal.
  uint8_t facetStrip = 0;
  uint8_t facetParity = 0;
  LONG facetCountdown = 0;
  double facetAnchor[3] = {0, 0, 0};
  double facetEdge1[3] = {0, 0, 0};
  double facetEdge2[3] = {0, 0, 0};
  double facetNormal[3] = {0, 0, 0};
  // A height or height difference in the units of the globe positions the
  // normals are made in; unchanged while the globe radius is unknown.
  double ToDisplayUnits(double v) const;
  // The ring's summed normal (not scaled) and whether it turns one way
  // throughout; fills the anchor, edges and current normal.
  bool RingNormal(LONG count, const WKSPoint* ring, const double* z, double normal[3]);
  VARIANT_BOOL optionFlagA = 0;
  VARIANT_BOOL optionFlagB = 0;
  LONG drawFlags = 0;
  LONG drawParameter = -1;  // the feature id attached to tile features (IDraw slots 7/8)
  // The feature source tile features go to while a layer's tiles are made
  // (not counted; null otherwise), and the drawing mode: 0 tile features,
  // else drawn at once.
  std::atomic<ZyrVectorSource*> vectorSource{nullptr};
  uint8_t drawMode = 0;
  // The symbols set so far, as drawn (counted); currentSymbolIndex indexes them.
  std::vector<IUnknown*> drawableSymbols;
  std::mutex drawableSymbolsLock;
  // The tile-feature outcome of the drawing operations.
  HRESULT AddTileFeature(IGeometry* geometry, bool placementOfLayers);
  // The immediate outcome of the drawing operations (render/DisplayDrawing.cpp):
  // E_INVALIDARG for a geometry without the interface its kind needs; a
  // polyline of one point draws nothing (S_FALSE). Lines and polygons are
  // draped with drawFlags bit 0x80.
  HRESULT DrawPointAtOnce(IGeometry* geometry);
  HRESULT DrawMultipointAtOnce(IGeometry* geometry);
  HRESULT DrawPolylineAtOnce(IGeometry* line);
  HRESULT DrawPolygonAtOnce(IGeometry* polygon);
  // Text at once: drawTree (the current text symbol's tree, not owned) is
  // drawn, then the text printed at the current origin unless its screen
  // cell overlaps a label already placed (S_OK either way); E_FAIL without
  // the tree or its font record, S_FALSE for an empty text.
  HRESULT DrawTextAtOnce(BSTR text);
  // The reference a cook writes in: from the output text when there is one,
  // else by the output code with the vertical system of verticalCode (when
  // 0 or more); null when the environment cannot make it.
  static HRESULT OutputSpatialReference(LONG code, const String& text, LONG verticalCode, ISpatialReference** out);
  GCacheTree* drawTree = nullptr;
  // The position glVertex3d takes for a vertex in degrees and metres (NaN
  // heights count as 0; less the coordinate origin while positions are drawn
  // relative to it), and the vertex buffer shape buffers are read into.
  void GlobeVertex(double longitude, double latitude, double height, double out[3]) const;
  uint8_t* VertexBuffer();
  // The overlay callback the host gives (IScreenDisplayOverlays slot 5), not counted.
  IUnknown* overlayCallback = nullptr;
  // SetSymbol, then the current symbol index without the flag bit.
  HRESULT SymbolIndexOf(IUnknown* symbol, int* index);
  // The drawable counterpart of a symbol (display/SimpleSkyvaneSymbols.cpp):
  // a marker rasterised into a picture marker, the first marker layer of a
  // layered symbol turned into a 3D marker, or the symbol itself; false
  // (out null or the symbol) when it could not be made or the symbol is a
  // 3D marker already.
  bool RenderSymbolToTexture(IUnknown* symbol, IUnknown** drawable);
  int16_t TileFeatureSymbol() const;
  // SetSymbol while a draw scope collects: the colour and line width of the
  // symbol (or of the symbol the context's layer gives its feature).
  HRESULT SetCollectedSymbol(IUnknown* symbol);
  // The marker's picture: the symbol stored in a file of its own, rasterised
  // in place into a PNG and loaded into a new picture marker.
  bool RasterizeMarker(IUnknown* symbol, double size, IUnknown** drawable);
  // Draws a tree at once with the display's default draw state (the
  // selection colour replaces the tree's colours with drawFlags bit 0x2).
  void DrawTreeAtOnce(GCacheTree* tree);
  // The symbol last set (SetSymbol), and the path of the file the last
  // marker conversion used (read by tests; the file is gone afterwards).
  velmar::ComPtr<IUnknown> currentSymbol;
  std::string lastSymbolFile;
  // The drawing tree SetSymbol made when the display had none (drawTree
  // then points at it).
  struct OwnedTreeRelease {
    void operator()(GCacheTree* tree) const;
  };
  std::unique_ptr<GCacheTree, OwnedTreeRelease> symbolDrawTree;
  VARIANT_BOOL isSelecting = 0;
  // The six locks, in the order of their creation.
  CRITICAL_SECTION drawLock;
  CRITICAL_SECTION cacheDeletionLock;
  CRITICAL_SECTION textureDefinerLock;
  CRITICAL_SECTION textureTableLock;
  CRITICAL_SECTION textureRequestQueueLock;
  CRITICAL_SECTION cookerLock;
  SkyvaneTess* tessellator = nullptr;
  // Texture table (loaded or defined locally).
  uint8_t textureTableLoaded = 0;
  // The current GL colour and line width the setters store.
  double currentGLColor[4] = {1, 1, 1, 1};
  float currentLineWidth = 1.0f;
  // The two recording flags of the drawing code: while either is set,
  // immediate drawing goes to vector containers.
  uint8_t recordingFlagA = 0;
  uint8_t recordingFlagB = 0;
  // ---- draw scopes (render/DrawScopes.cpp) ----
  // Open scopes (recordingFlagA is the open-scope flag) and whether the
  // scope's feature counts as kept. The scope's context is the record that
  // conversion works on: currentVectorList, else the internal record.
  LONG drawScopeDepth = 0;
  uint8_t drawScopeKept = 0;
  VectorContainerList* currentVectorList = nullptr;
  VectorContainerList* DrawScopeContext() const;
  // Closes one scope; S_OK when the scope collected something to draw,
  // S_FALSE when it is empty.
  HRESULT CloseDrawScope();
  // ---- drawing onto the terrain with the stencil buffer (render/StencilDrawing.cpp) ----
  // Puts OpenGL into the stencil drawing state and back (S_OK); the pair
  // does not nest: the three saved flags are single values.
  HRESULT BeginStencilDrawing();
  HRESULT EndStencilDrawing();
  // Whether the platform draws directly (the first argument is not read);
  // E_POINTER for a null out, E_FAIL when no context can be made current.
  HRESULT ProbeDirectDraw(IUnknown* unused, VARIANT_BOOL* supported, IUnknown** properties);
  // Takes the scene's spatial reference (a projected system through its
  // geographic one): kept, set on the display transform, and the globe
  // radius (2a + b) / 3 of its spheroid; false when no radius was found.
  bool BindSceneReference(IUnknown* scene);
  IUnknown* hostScene = nullptr;      // the scene given to Initialize, not counted
  velmar::ComPtr<IUnknown> cookJob;   // the cooking host's cache generator
  uint8_t stencilTextureWasOn = 0;
  uint8_t stencilLightingWasOn = 0;
  uint8_t stencilDepthTestWasOn = 0;
  // The depth-clamp program is there and may be bound.
  bool UsesDepthClampProgram() const { return hasDepthClampProgram != 0 && depthClampProgramId != 0; }
  // ---- points, draped polygons and lines (render/DrapedPolygons.cpp, render/GlobeLines.cpp) ----
  // The view values of the frame being drawn (set up by the view set-up).
  FrameState frame;
  HRESULT DrawLonLatPoint(IPoint* point);
  HRESULT DrawDrapedPolygon(IUnknown* geometry);
  HRESULT FillDrapedPolygonPart(int32_t count, const double* lonLat);
  HRESULT DrawDrapedPolygonVolume(int32_t firstVertex, int32_t* count, GCVertices* container);
  HRESULT DrawDrapedPolyline(IUnknown* geometry, VARIANT_BOOL onTop, VARIANT_BOOL draped);
  HRESULT DrawGreatCircleSegment(WKSPointZ a, WKSPointZ b);
  HRESULT DrawDrapedSegment(WKSPointZ& a, WKSPointZ& b);
  // The observer of the frame from the display's camera (nothing without one).
  virtual void RefreshObserverFromCamera() {}
  // The globe position of a longitude, latitude (degrees) and height.
  void GlobePosition(double longitude, double latitude, double height, double out[3]) const;
  // The two scratch buffers (0x100000 bytes each once made; malloc, never
  // shrunk, freed with the display); false when they cannot be had.
  bool EnsureScratchBuffers();
  // Drapes one ring of globe positions (S_FALSE when all is beyond the horizon).
  HRESULT DrapeRing(std::vector<drape::V3>& points);
  uint32_t scratchSize = 0;
  void* scratchBuffers[2] = {nullptr, nullptr};
  // ---- selectable graphics and labels (render/GraphicsWithNames.cpp) ----
  // Draws a vertex container under selection names: polylines (kind 3),
  // polygons (4) or symbols (9); S_FALSE for a container whose records do
  // not hold together.
  HRESULT DrawGraphicsWithNames(GCVertices* container);
  HRESULT DrawContainerPolygons(GCVertices* container);
  HRESULT DrawContainerSymbols(GCVertices* container);
  // The graphics set a part's pick owner names among the display's records
  // of dynamic graphics (null when it names none).
  gmxiDataSet* FindGraphicsSet(uint64_t owner);
  // The labels of symbol part k in the second pass (toSymbol: from the
  // observer to the symbol), the text of a feature for a label class, and
  // whether the class's where expression holds for the feature.
  void DrawSymbolLabels(GCVertices* container, int k, const double toSymbol[3]);
  String LabelTextOf(vozLabel* label, gmxiDataSet* set, int32_t featureId);
  bool FeatureMatchesWhereClause(String whereExpression, IFeature* feature, IFeatureClass* featureClass);
  // Engine objects that Skyvane creates at start-up (owned by the display).
  gmxtManager* dataSourceManager = nullptr;
  gmxfManager* fontManager = nullptr;
  gmxvScene* scene = nullptr;
  VectorContainerList* internalDataSetRecord = nullptr;  // under key 0 of recordHash
  gmxiDataSet* internalGraphicsSet = nullptr;
  // Drawing buffers of the base.
  void* drawingBuffer = nullptr;
  // The multi-LOD tree cook's state (cooker/skyvane/).
  std::mutex progressLock;
  LONG progressPosition = 0;
  LONG progressMaximum = 0;
  LONG progressState = 101;  // idle
  LONG progressItemCount = 0;
  String progressMessage{u"                                                                          "};  // 74 blanks
  String messagePrefix;
  int16_t cancelledField = 0;
  LONG verticalWkid = -1;
  String outputWKT;
  int16_t unitSphereOption = -1;
  uint8_t cookEntryFlag = 0;
  IUnknown* geographicReference = nullptr;  // counted
  uint8_t featureScanFlag = 0;
  int16_t geocentricCentres = 0;
  uint8_t drawMarkerByte = 0;
  LONG drawMarkerValue = -1;
  // The GlobalID column, per feature class (its fields object).
  IUnknown* globalIdClass = nullptr;  // counted
  uint8_t globalIdKnown = 0;
  LONG globalIdField = -1;
  uint64_t drawState[4] = {0, 0, 0, 0};
  int16_t printingExportingFlag = 0;
  uint8_t textureSuffixDecided = 0;
  int64_t* groupingList = nullptr;
  uint32_t groupingListBytes = 0;
  int64_t* chainList = nullptr;
  uint32_t chainListEntries = 0;
  uint64_t sharedBuildField[4] = {0, 0, 0, 0};
  IUnknown* auxiliaryObject = nullptr;  // counted
  uint8_t auxiliaryByte = 0;
  LONG auxiliaryValue = 0;
  LONG ddsEncoderLevel = 0;
  std::vector<uint8_t> geometryExportBuffer;  // 1 MiB once used
  String lastConvertedPath;
  int convertCount = 0;

  // ---- the symbol table and its recording (tilecache/members) ----
  // The symbols as the renderer gave them, parallel to drawableSymbols
  // (counted; under drawableSymbolsLock). An entry loaded empty is null.
  std::vector<IUnknown*> givenSymbols;
  int32_t FindSymbol(IUnknown* symbol);
  bool SymbolHasLayerOfType(IUnknown* symbol);
  // The symbol's colour (new reference, null when it has none).
  void GetSymbolColor(IUnknown* symbol, IUnknown** color);
  // Sets the drawing colour from colour (white when null); with addNode a
  // colour node of the recording tree, whose index is answered (else -1).
  int32_t SetDrawColor(IUnknown* color, bool addNode);
  HRESULT RecordSymbol(IUnknown* symbol, int16_t option);
  HRESULT RecordSymbolLayer(IUnknown* layer, int16_t option, double referenceSize, const double referenceAngles[3]);
  // A 3D marker recorded as its model: its geometry at the origin (sized and
  // turned relative to the reference of its multi-layer symbol while a table
  // is saved), drawn through the display's entry points in its colour.
  HRESULT RecordMarkerModel(IUnknown* layer, double referenceSize, const double referenceAngles[3]);
  double TransformZ(double z) const;
  // The drawing entry points' geometry collector: true (they skip their own
  // drawing) while collectorSuppress is set, or when a held geometry other
  // than this one is there and collectorResult is -1; a held geometry whose
  // drawing was deferred is drawn first (DrawHeldGeometry).
  bool IsCollectingGeometry(IUnknown* geometry);
  // Draws a geometry through the entry point of its type.
  virtual HRESULT DrawHeldGeometry(IUnknown* geometry);
  // The symbol of a feature being edited: the layer's renderer gives it
  // (null without a feature or renderer). The editing record keeps the
  // layer and the feature, and for a symbol with a 3D marker layer the
  // symbol, the id 0xFFFF and the layer's 3D-marker option.
  void GetFeatureSymbol(IUnknown** symbol, IUnknown* layer, IUnknown* feature);
  struct EditingSymbolRecord {
    velmar::ComPtr<IUnknown> layer, feature, symbol;
    uint16_t symbolId = 0;
    int16_t marker3DOption = 0;
  } editingSymbol;
  uint8_t collectorSuppress = 0;
  velmar::ComPtr<IUnknown> collectorHeld;
  uint8_t collectorDeferred = 0;
  int32_t collectorResult = 0;
  GCacheTree* recordingTree = nullptr;  // owned while a table is saved
  uint8_t recordingMode = 0;            // 0 off, 1 symbol table, 2 3D data set
  uint8_t sizeNormalising = 0;
  uint8_t angleFlag = 0;
  uint8_t pickFlags = 0;                // three bits
  uint8_t directSymbolMode = 0;
  // The data set tables: saves during interactive drawing make no texture
  // files; the convert answer is asked once (-1 until then).
  uint8_t interactiveTables = 0;
  int8_t texturesConvert = -1;
  // Whether the table hash (textureIdHash: texture key -> number in the
  // data set's table) is in use.
  uint8_t tableHashInUse = 0;
  // The display's texture table (textureRecords): the key hash (key ->
  // position) while it is trusted, the numbering switch and running number,
  // and the reduction factor (reduction above 1.05).
  velmar::Hash<uint32_t, uint32_t, velmar::HashProcIdentity> textureKeyHash{17};
  uint8_t textureKeyHashTrusted = 1;
  uint8_t textureNumbering = 0;
  int32_t runningTextureNumber = 0;
  double textureReductionFactor = 1.0;
  // Non-zero while the host holds the draw lock.
  int16_t drawLockState = 0;
  // The data set whose tables LoadDataSetTables bound (not owned), its
  // record and layer (counted), and the symbol count when it was bound.
  vozDataSet* tablesDataSet = nullptr;
  LayerInfo* tablesRecord = nullptr;
  IUnknown* tablesLayer = nullptr;
  int symbolCountAtLoad = 0;
  int textureTableSizeAtLoad = 0;
  uint8_t tablesBound = 0;
  // The layer record of data sets without one of their own (made on first
  // need, owned).
  LayerInfo* spareLayerRecord = nullptr;
  // A new texture entered the table: the next frame looks at the textures.
  virtual void MarkTexturesChanged() {}
  // Where the observer of the last frame stands (the texture workers serve
  // the nearest request first).
  virtual WKSPointZ TextureObserver() const { return WKSPointZ{0, 0, 0}; }

 protected:
  // The destructor body: run by ~Skyvane as its last step while the object is
  // still a Skyvane, else by ~SimpleSkyvane; it runs once.
  void DestroyBase();
  // The owner display's "clear the cloaked features" (ISkyvanePriv slot 35
  // with 0) that the destructor body calls; nothing for the base.
  virtual void ClearOwnerCloakedFeatures() {}
  bool baseDestroyed_ = false;

 public:
  // Stops or flushes this display's texture threads (true while the definer
  // is still busy).
  static bool StopTextureThreads(SimpleSkyvane* display, bool stop, bool flush);
  // The display's texture file suffix: ".ddt" while compressed textures are
  // in use, else ".555" with OpenGL 1.2 or later and ".888" below.
  static void GetTextureFormatSuffix(SimpleSkyvane* display, String* suffix);
  // Gives the drawing trees the displays' operations (once per process).
  static void RegisterTreeDisplayOps();
  // Texture files: writes the record's file from the bound texture or, in
  // the standard form, from the primary work buffer (target: level count,
  // width, height, internal format, pixel format; may be null); reads a
  // file into a slot's level table. Both return the level bytes (0 on
  // failure).
  static float WriteDDS(SimpleSkyvane* display, GCTexture* record, const int* target);
  static float ReadDDS(SimpleSkyvane* display, GCTexture* record, int slot);
  // Converts the record's raw or JPEG pixels into the texture file its path
  // names (".ddt"/".dds", ".555", ".888"), on the GPU or through the driver;
  // true when level bytes were written.
  static bool SaveTextureDDS(SimpleSkyvane* display, ServerGLContext* context, GCTexture* record, bool useGpu);
  // Replaces a stored symbol file (a compound file with the stream
  // "Symbol") by a PNG image of the symbol; E_FAIL for any other file.
  static HRESULT RasterizeSymbolFile(SimpleSkyvane* display, const String& path);
  // Analyses the layer of a layer file before its textures are cooked.
  HRESULT AnalyzeLayerFile(const String& layerFilePath);
  // The texture definer: queues a record's slot for the background thread
  // (false when refused), and defines a slot at once on the calling thread.
  static bool QueueTextureDefinition(SimpleSkyvane* display, GCTexture* record, int slot);
  static void DefineTexture(SimpleSkyvane* display, GCTexture* record, int slot);
  TextureWorkBuffers textureWork;  // primary, secondary, compression output, source
  uint8_t standardDdsOutput = 0;   // write standard DDS files
  uint8_t packForTransfer = 0;     // also pack written texture files into path + ".zip"
};

// Parses a number whose decimal separator is the last of '.' and ',' in it.
double ParseLocaleDouble(const char16_t* text);

// A data-set parameter block as the layer code describes data sets.
struct DataSetParams {
  double xmin, xmax, ymin, ymax;
  LONG wkid;
  LONG tileWidth, tileHeight;
  struct Pair {
    LONG flag, value;
  } pairs[32];
  LONG counter;
  LONG counts[4];
  // Whole world, 4326, 256 x 256, zero pairs, counter -1, zero counts.
  static void Init(DataSetParams* params);
};
