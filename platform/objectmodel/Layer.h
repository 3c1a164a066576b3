#pragma once
// Layers of the object model: the layer basics, the geographic data set view
// (spatial reference and extent), feature and raster layers, groups, the
// extension container and the selection. IEnumLayer walks a list of layers.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Raster.h"
#include "platform/objectmodel/SpatialReference.h"

// Ours: the classes a persisted layer loads as.
inline constexpr CLSID CLSID_RasterLayer = MakeGuid("628BE75C-52D8-4B9C-8262-5D80DA74F1CE");
inline constexpr CLSID CLSID_FeatureLayer = MakeGuid("9290806B-8279-439D-BEF4-205A16EB8157");
// The group layer: a layer created by this class id holds members.
inline constexpr CLSID CLSID_GroupLayer = MakeGuid("EB2E11DD-269D-4E07-B61A-31C7667F0167");

struct ILayer : IUnknown {
  NIMBREL_IID("34C20002-4D3C-11D0-92D8-00805F7C28B0")
  virtual HRESULT get_Name(BSTR* name) = 0;                 // 3
  virtual HRESULT put_Name(BSTR name) = 0;                  // 4
  virtual HRESULT get_Valid(VARIANT_BOOL* valid) = 0;       // 5: its data could be opened
  virtual HRESULT get_AreaOfInterest(IEnvelope** e) = 0;    // 6: the extent
  virtual HRESULT get_MinimumScale(double* scale) = 0;      // 7 (0: no limit)
  virtual HRESULT put_MinimumScale(double scale) = 0;       // 8
  virtual HRESULT get_MaximumScale(double* scale) = 0;      // 9
  virtual HRESULT put_MaximumScale(double scale) = 0;       // 10
  virtual HRESULT get_Visible(VARIANT_BOOL* visible) = 0;   // 11
  virtual HRESULT put_Visible(VARIANT_BOOL visible) = 0;    // 12
  NIMBREL_OM_RESERVED(13)
  NIMBREL_OM_RESERVED(14)
  NIMBREL_OM_RESERVED(15)
  virtual HRESULT get_Cached(VARIANT_BOOL* cached) = 0;     // 16
  virtual HRESULT put_Cached(VARIANT_BOOL cached) = 0;      // 17: told that its data set was made
  NIMBREL_OM_RESERVED(18)
  virtual HRESULT putref_SpatialReference(ISpatialReference* sr) = 0;  // 19: the reference it is drawn in
  // 20: draws (phase 1 or 4) on a display: feature layers (Renderers.h,
  // DrawFeatureLayer), group layers their visible members in order; raster
  // layers answer E_NOTIMPL.
  virtual HRESULT Draw(LONG phase, IUnknown* display, IUnknown* cancelTracker) = 0;
};

struct IEnumLayer : IUnknown {
  NIMBREL_IID("95D967B0-4EEA-11D0-98BE-00805F7CED21")
  virtual HRESULT Next(ILayer** layer) = 0;  // S_FALSE at the end
  virtual HRESULT Reset() = 0;
};

// The geographic data set view of a layer or feature class.
struct ILayerExtentSource : IUnknown {
  NIMBREL_IID("34C20004-4D3C-11D0-92D8-00805F7C28B0")
  virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;  // 3
  virtual HRESULT get_Extent(IEnvelope** extent) = 0;                // 4: a new envelope with the reference
};

struct IFeatureLayer : ILayer {
  NIMBREL_IID("40A9E885-5533-11D0-98BE-00805F7CED21")
  virtual HRESULT get_FeatureClass(IFeatureClass** fc) = 0;  // 21
  virtual HRESULT putref_FeatureClass(IFeatureClass* fc) = 0;  // 22 (null detaches)
  NIMBREL_OM_RESERVED(23)
  NIMBREL_OM_RESERVED(24)
  NIMBREL_OM_RESERVED(25)
  NIMBREL_OM_RESERVED(26)
  virtual HRESULT get_Selectable(VARIANT_BOOL* on) = 0;  // 27
  virtual HRESULT put_Selectable(VARIANT_BOOL on) = 0;   // 28
  virtual HRESULT get_DefinitionQuery(BSTR* where) = 0;  // 29: combined with every search
  virtual HRESULT put_DefinitionQuery(BSTR where) = 0;   // 30
  virtual HRESULT Search(IQueryFilter* filter, VARIANT_BOOL recycling, IFeatureCursor** cursor) = 0;  // 31
};

struct IRasterLayer : ILayer {
  NIMBREL_IID("D02371C7-35F7-11D2-B1F2-00C04F8EDEFF")
  NIMBREL_OM_RESERVED(21)
  virtual HRESULT get_Raster(IRaster** raster) = 0;  // 22: the layer's own raster (its properties resample it)
  NIMBREL_OM_RESERVED(23)
  NIMBREL_OM_RESERVED(24)
  NIMBREL_OM_RESERVED(25)
  virtual HRESULT get_Renderer(IRasterRenderer** renderer) = 0;  // 26
  virtual HRESULT putref_Renderer(IRasterRenderer* renderer) = 0;  // 27
};

// A layer that is a group (tested by presence); members through ILayerGroupMembers.
struct IGroupLayerTag : ILayer {
  NIMBREL_IID("EDAD6644-1810-11D1-86AE-0000F8751720")
  virtual HRESULT Add(ILayer* layer) = 0;  // 21
  virtual HRESULT Clear() = 0;             // 22
};

struct ILayerGroupMembers : IUnknown {
  NIMBREL_IID("BA119BC4-939A-11D2-A2F4-080009B6F22B")
  virtual HRESULT get_Count(LONG* count) = 0;                 // 3
  virtual HRESULT get_Layer(LONG index, ILayer** layer) = 0;  // 4
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  NIMBREL_OM_RESERVED(10)
  virtual HRESULT get_Visible(VARIANT_BOOL* visible) = 0;     // 11: the group's own visibility
};

// The extension objects attached to a layer.
struct ILayerExtensions : IUnknown {
  NIMBREL_IID("BB6A78CA-9C28-4F75-899F-DFF65174082C")
  virtual HRESULT get_ExtensionCount(LONG* count) = 0;                  // 3
  virtual HRESULT get_Extension(LONG index, IUnknown** extension) = 0;  // 4
  virtual HRESULT AddExtension(IUnknown* extension) = 0;                // 5
  virtual HRESULT RemoveExtension(LONG index) = 0;                      // 6
};

// The selection of a feature layer.
struct ILayerSelection : IUnknown {
  NIMBREL_IID("9336A280-C9A3-11D1-847E-0000F875B9C6")
  virtual HRESULT get_SelectionSet(ISelectionSet** set) = 0;  // 3: the layer's own set (a new empty one when none)
  virtual HRESULT putref_SelectionSet(ISelectionSet* set) = 0;  // 4
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  NIMBREL_OM_RESERVED(10)
  NIMBREL_OM_RESERVED(11)
  NIMBREL_OM_RESERVED(12)
  NIMBREL_OM_RESERVED(13)
  NIMBREL_OM_RESERVED(14)
  NIMBREL_OM_RESERVED(15)
  NIMBREL_OM_RESERVED(16)
  virtual HRESULT Clear() = 0;  // 17: empties the selection
};

// The feature selection of a feature layer: the same one set that
// ILayerSelection hands out.
struct IFeatureSelection : IUnknown {
  NIMBREL_IID("3E1608CF-FF34-11D1-ADF1-080009EC732A")
  virtual HRESULT get_SelectionSet(ISelectionSet** set) = 0;  // 3
};

namespace nimbrel::om {

// Opens a layer over a data file: GeoTIFF, JPEG or PNG with a world file (or
// any raster GDAL reads) gives a raster layer; a shapefile or GeoPackage (any
// vector data set OGR reads; its first layer) a feature layer. The layer's
// name is the file's base name. A file that cannot be opened gives E_FAIL
// (E_INVALIDARG for an empty path) and a null layer.
HRESULT OpenLayerFromFile(const char* path, ILayer** layer);

void RegisterLayerClasses();

}  // namespace nimbrel::om
