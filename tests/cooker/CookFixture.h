/*
 * Lets a cooking test build its input, open it and watch the work. WritePrisms turns source
 * polygons into solids in a GeoPackage, OpenLayer wraps one of its layers as a feature layer, and
 * CookFixture supplies the temporary folder and the display. Both exist only between SetUp and
 * TearDown, so files under Path and the handler from H belong to one test. RecordingTracker and
 * RecordingProgressor serve as the cancel and progress objects; the test owns them, since their
 * Release does not delete them.
 */
#pragma once
// A cooking display (SimpleSkyvane) with a private registry, and 3D layers
// made from real coastlines: the GSHHS polygons of cartopy's data extruded
// into prisms (walls and roofs as polyhedral surfaces with z) and written
// with OGR into a GeoPackage under layer names the test chooses.
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "display/SimpleSkyvane.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/Registration.h"
#include "platform/windows/Registry.h"
#include "tests/cooker/LayerOver.h"

namespace cook_test {

inline const char* kCoastlines = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
inline const char* kLakes = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";

struct Prism {
  std::vector<std::vector<WKSPointZ>> faces;  // each face a closed ring
};

// Writes the first count polygons of source (coastlines unless said; -1:
// all of them) with 4 to maxVertices outer vertices as prisms of the given
// height into layer of the GeoPackage; globalIds gives each feature's
// GlobalID text (empty: none).
inline bool WritePrisms(const std::string& path, const char* layerName, int count, double height,
                        const std::vector<std::string>& globalIds = {}, const char* crs = "EPSG:4326",
                        const char* source = kCoastlines, int maxVertices = 60) {
  GDALAllRegister();
  GDALDataset* src = static_cast<GDALDataset*>(GDALOpenEx(source, GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
  if (src == nullptr) return false;
  GDALDriver* gpkg = GetGDALDriverManager()->GetDriverByName("GPKG");
  GDALDataset* dst = nullptr;
  // An existing file is opened for update, so repeated calls with one path can put several layers
  // side by side.
  if (std::filesystem::exists(path)) {
    dst = static_cast<GDALDataset*>(GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, nullptr, nullptr, nullptr));
  } else {
    dst = gpkg->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  }
  if (dst == nullptr) {
    GDALClose(src);
    return false;
  }
  OGRSpatialReference wgs;
  wgs.SetFromUserInput(crs);
  // Keeps x as longitude and y as latitude; with EPSG:4326 GDAL would otherwise follow the
  // authority's order, latitude first.
  wgs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  OGRLayer* out = dst->CreateLayer(layerName, &wgs, wkbPolyhedralSurfaceZ, nullptr);
  OGRFieldDefn gid("GlobalID", OFTString);
  out->CreateField(&gid);
  OGRLayer* in = src->GetLayer(0);
  in->ResetReading();
  int written = 0;
  // The count is tested before the next feature is fetched, so no feature is read and then left
  // undestroyed once enough are written.
  for (OGRFeature* f = nullptr; (count < 0 || written < count) && (f = in->GetNextFeature()) != nullptr;) {
    OGRGeometry* g = f->GetGeometryRef();
    const OGRPolygon* poly = g != nullptr && wkbFlatten(g->getGeometryType()) == wkbPolygon ? g->toPolygon() : nullptr;
    // Rings are closed, so 4 points are a triangle, the smallest outline accepted. Multipolygons
    // are passed over too, and skipped features do not count as written.
    if (poly == nullptr || poly->getExteriorRing()->getNumPoints() > maxVertices ||
        poly->getExteriorRing()->getNumPoints() < 4) {
      OGRFeature::DestroyFeature(f);
      continue;
    }
    const OGRLinearRing* ring = poly->getExteriorRing();
    OGRPolyhedralSurface surface;
    OGRPolygon roof;
    OGRLinearRing top;
    // Only the outer ring is used: holes are dropped, and the prism gets no floor.
    for (int i = 0; i < ring->getNumPoints(); ++i) top.addPoint(ring->getX(i), ring->getY(i), height);
    roof.addRing(&top);
    surface.addGeometry(&roof);
    // The last point repeats the first, so n points give n - 1 walls: a triangle's 4 points make 3
    // walls, 4 faces with the roof.
    for (int i = 0; i + 1 < ring->getNumPoints(); ++i) {
      OGRLinearRing wall;
      wall.addPoint(ring->getX(i), ring->getY(i), 0.0);
      wall.addPoint(ring->getX(i + 1), ring->getY(i + 1), 0.0);
      wall.addPoint(ring->getX(i + 1), ring->getY(i + 1), height);
      wall.addPoint(ring->getX(i), ring->getY(i), height);
      // Back to the first corner, which closes the wall's ring.
      wall.addPoint(ring->getX(i), ring->getY(i), 0.0);
      OGRPolygon face;
      face.addRing(&wall);
      surface.addGeometry(&face);
    }
    OGRFeature* o = OGRFeature::CreateFeature(out->GetLayerDefn());
    // SetGeometry stores a copy, as addRing and addGeometry did above, so the local shapes may go
    // out of scope.
    o->SetGeometry(&surface);
    // The ids go by the number of prisms written, not by position in the source: if the first
    // polygon is skipped, the second gets globalIds[0]. Features beyond the list's end keep the
    // field unset.
    if (static_cast<size_t>(written) < globalIds.size() && !globalIds[written].empty())
      o->SetField("GlobalID", globalIds[written].c_str());
    const OGRErr created = out->CreateFeature(o);
    OGRFeature::DestroyFeature(o);
    OGRFeature::DestroyFeature(f);
    if (created != OGRERR_NONE) break;
    ++written;
  }
  // Closing the dataset writes out what is still pending, so the file can be opened again once
  // this function returns.
  GDALClose(dst);
  GDALClose(src);
  // With -1 a single prism is enough for success; otherwise the exact count is required, so asking
  // for 5 from a source with 3 fitting polygons gives false.
  return count < 0 ? written > 0 : written == count;
}

// A feature layer over one layer of a GeoPackage, with a scene-properties
// extension when asked.
inline IFeatureLayer* OpenLayer(const std::string& path, const char* layerName, bool withExtension,
                                ILayerOverlaySource** extension = nullptr) {
  IFeatureClass* fc = nullptr;
  if (FAILED(nimbrel::om::OpenFeatureClass(path.c_str(), layerName, &fc))) return nullptr;
  // Each char of the name is widened to one char16_t, which is right for ASCII names only.
  IFeatureLayer* layer = LayerOver(fc, std::u16string(layerName, layerName + strlen(layerName)), withExtension, extension);
  // Gives up the reference obtained from OpenFeatureClass, whether or not a layer came back.
  fc->Release();
  return layer;
}

struct CookFixture : ::testing::Test {
  std::string folder;
  SimpleSkyvane* display = nullptr;

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/nimbrel-cook-test-XXXXXX";
    folder = mkdtemp(pattern);
    // The variable points into the new folder before the registry is reset and the display is
    // made.
    setenv("NIMBREL_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
    nimbrel::win::ResetRegistryForTests();
    nimbrel::om::RegisterObjectModelClasses();
    display = new SimpleSkyvane();
    display->globeRadius = 6378137.0;
  }
  void TearDown() override {
    // The display is reference counted, so it is released through its non-delegating unknown, not
    // deleted, and this happens before its folder goes.
    display->GetNonDelegatingUnknown()->Release();
    nimbrel::win::ResetRegistryForTests();
    std::filesystem::remove_all(folder);
  }
  IMultiLODTree* Tree() { return static_cast<IMultiLODTree*>(display); }
  MLT::MLT_Handler* H() { return display->Handler(); }
  std::string Path(const char* name) { return folder + "/" + name; }
  // Looks for kCoastlines alone; a test that reads kLakes has to check for that file itself.
  static bool HaveCoastlines() { return std::filesystem::exists(kCoastlines); }
};

// A cancel tracker that says stop from its stopAt-th continue question on
// and notes whether the handler was cooking when it was asked; onContinue
// (when set) runs at each question.
struct RecordingTracker : ITrackCancel {
  // The count starts at 1 and reaching 0 deletes nothing, so a tracker can be a local variable
  // that outlives the work.
  std::atomic<ULONG> refs{1};
  std::mutex lock;
  IUnknown* progressor = nullptr;
  // A stopAt of 0 means that the tracker does not ask for a stop.
  LONG stopAt = 0, calls = 0, checkTime = 0;
  MLT::MLT_Handler* handler = nullptr;
  bool sawCooking = false;
  std::function<void()> onContinue;
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid == IID_IUnknown || iid == __uuidof(ITrackCancel)) {
      *ppv = static_cast<ITrackCancel*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  // With stopAt at 1 the next question is refused, however many were asked before.
  HRESULT Cancel() override { return stopAt = 1, S_OK; }
  HRESULT ResumeWork() override { return stopAt = 0, S_OK; }
  HRESULT put_ShowDialog(VARIANT_BOOL) override { return S_OK; }
  HRESULT put_CheckTime(LONG v) override { return checkTime = v, S_OK; }
  HRESULT get_CheckTime(LONG* v) override { return *v = checkTime, S_OK; }
  // The pointer is kept without a reference, so the progressor must live as long as the tracker
  // may hand it out.
  HRESULT putref_Progressor(IUnknown* p) override { return progressor = p, S_OK; }
  HRESULT get_Progressor(IUnknown** p) override {
    *p = progressor;
    // The caller receives a reference of its own and has to release it.
    if (progressor != nullptr) progressor->AddRef();
    return S_OK;
  }
  HRESULT Continue(VARIANT_BOOL* goOn) override {
    // Questions from several threads are counted one at a time. The lock is also held during
    // onContinue, which therefore must not call Continue on this tracker.
    std::lock_guard<std::mutex> hold(lock);
    ++calls;
    if (handler != nullptr && handler->IsCookingNow()) sawCooking = true;
    // Runs before the answer is worked out, so a Cancel or put_StopAfter made inside it already
    // applies to this question. With stopAt 3, questions 1 and 2 are answered yes, and from the
    // third on no.
    if (onContinue) onContinue();
    *goOn = stopAt > 0 && calls >= stopAt ? VARIANT_FALSE : VARIANT_TRUE;
    return S_OK;
  }
  // The count runs from the tracker's first question, not from this call: after 5 questions, a
  // count of 3 stops the sixth.
  HRESULT put_StopAfter(LONG count) override { return stopAt = count, S_OK; }
  HRESULT get_ContinueCount(LONG* count) override { return *count = calls, S_OK; }
};

// A step progressor that keeps every message it was given.
struct RecordingProgressor : IStepProgressor {
  std::atomic<ULONG> refs{1};
  std::vector<std::u16string> messages;
  LONG minRange = 0, maxRange = 0, step = 1, position = 0;
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid == IID_IUnknown || iid == __uuidof(IProgressor) || iid == __uuidof(IStepProgressor)) {
      *ppv = static_cast<IStepProgressor*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT put_Message(BSTR m) override {
    // A null message is kept as an empty one, so it still counts in get_MessageCount.
    messages.emplace_back(m != nullptr ? m : u"");
    return S_OK;
  }
  // Gives the latest message, or an empty string before the first, as a new BSTR that the caller
  // frees.
  HRESULT get_Message(BSTR* m) override {
    *m = SysAllocString(messages.empty() ? u"" : messages.back().c_str());
    return S_OK;
  }
  HRESULT Show() override { return S_OK; }
  // Leaves position alone; only put_Position changes it.
  HRESULT Step() override { return S_OK; }
  HRESULT Hide() override { return S_OK; }
  HRESULT get_MinRange(LONG* v) override { return *v = minRange, S_OK; }
  HRESULT put_MinRange(LONG v) override { return minRange = v, S_OK; }
  HRESULT get_MaxRange(LONG* v) override { return *v = maxRange, S_OK; }
  HRESULT put_MaxRange(LONG v) override { return maxRange = v, S_OK; }
  HRESULT get_StepValue(LONG* v) override { return *v = step, S_OK; }
  HRESULT put_StepValue(LONG v) override { return step = v, S_OK; }
  HRESULT get_Position(LONG* v) override { return *v = position, S_OK; }
  HRESULT put_Position(LONG v) override { return position = v, S_OK; }
  HRESULT get_MessageCount(LONG* count) override { return *count = static_cast<LONG>(messages.size()), S_OK; }
  HRESULT GetPutCounts(LONG*, LONG*) override { return E_NOTIMPL; }
};

}  // namespace cook_test
