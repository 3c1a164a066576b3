// The cook entry of a multi-LOD tree (BuildMLT) and the tree build driver
// that runs the cook steps in their order.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "cooker/CookValues.h"
#include "cooker/CookerSettings.h"
#include "cooker/skyvane/CookEntry.h"
#include "display/SimpleSkyvane.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/Transformations.h"
#include "platform/opengl/GL.h"

using velmar::ComPtr;

namespace {

// The empty string ends the table, because the scan stops at the first entry whose first character
// is 0; new names go before it. Each name here also stands in kBuildingClasses, so an exact
// furniture match sets both flags of DecideBuilding.
const char16_t* const kFurnitureClasses[] = {
    u"Furniture",        u"FurnitureSystems", u"SpecialtyEquipment", u"ElectricalEquipment", u"ElectricalFixtures",
    u"LightingFixtures", u"MechanicalEquipment", u"DataDevices",     u"CommDevices",         u"FireAlarmDevices",
    u"SecurityDevices",  u"TelephoneDevices", u"NurseCallDevices",   u"LightingDevices",     u""};

// Ended by an empty string like the table above. ExteriorShell can match only in its prefixed
// form, since DecideBuilding turns away names that start with it before the scan.
const char16_t* const kBuildingClasses[] = {
    u"ExteriorShell",        u"GenericModel",        u"Casework",
    u"Ceilings",             u"Chimneys",            u"Columns",
    u"Conveyors",            u"Coverings",           u"CurtainWallPanels",
    u"CurtainWallMullions",  u"Doors",               u"Entourage",
    u"Floors",               u"Furniture",           u"FurnitureSystems",
    u"Parking",              u"Planting",            u"Plates",
    u"PlumbingFixtures",     u"StairsRailing",       u"Railings",
    u"Ramps",                u"Roofs",               u"Site",
    u"Slabs",                u"Spaces",              u"SpecialtyEquipment",
    u"Stairs",               u"Topography",          u"Walls",
    u"Windows",              u"Beams",               u"StructuralColumns",
    u"StructuralFoundation", u"StructuralFraming",   u"ElectricalEquipment",
    u"ElectricAppliances",   u"ElectricalFixtures",  u"LightingFixtures",
    u"MechanicalEquipment",  u"AirTerminals",        u"DistributionChambers",
    u"DuctAccessories",      u"DuctFitting",         u"Ducts",
    u"PipeFitting",          u"Pipes",               u"PipeAccessory",
    u"PipeFlowTerminal",     u"Mechanical",          u"Piping",
    u"DataDevices",          u"CommDevices",         u"FireAlarmDevices",
    u"SecurityDevices",      u"TelephoneDevices",    u"MedicalDevices",
    u"NurseCallDevices",     u"Outlets",             u"LightingDevices",
    u"Mass",                 u"Rooms",               u"CableFitting",
    u"Cables",               u"CableTray",           u"CableTrayFitting",
    u"Conduit",              u"ConduitFitting",      u"DistributionControl",
    u"OpeningElements",      u"ElectricalFitting",   u"FlexDucts",
    u"Sprinklers",           u"FlexPipes",           u"Abutments",
    u"Bearings",             u"Decks",               u"Framing",
    u"Piers",                u"Tendons",             u"Courses",
    u"Kerbs",                u"Pavement",            u"Rails",
    u"Signals",              u"Trackelements",       u"FabricationHangers",
    u"FabricationContainment", u"FabricationPipework", u"FabricationDuctwork",
    u"Roads",                u"Vehicle",             u"ReinforcingElements",
    u"PlumbingEquipment",    u""};

// Used on the draw path of BuildMLT when the scene code is geographic and the display holds no
// geographic reference yet.
constexpr char16_t kWgs1984Wkt[] =
    u"GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],"
    u"PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.017453292519943295]]";

constexpr char16_t kFinishSource[] = u"MLT::MLT_Handler.FinishBuildingMLT";

// Gives an empty text when the object has no IDataset or no name. The BSTR belongs to the caller
// of get_Name, so it is copied into the String before it is freed.
String NameOf(IUnknown* object) {
  BSTR name = nullptr;
  if (ComPtr<IDataset> dataset{object}) dataset->get_Name(&name);
  String text(name != nullptr ? static_cast<const char16_t*>(name) : u"");
  SysFreeString(name);
  return text;
}

// The progress call takes a BSTR, so the literal is copied into one for the length of the call and
// freed here afterwards.
HRESULT SetMessage(SimpleSkyvane* display, const char16_t* text) {
  BSTR message = SysAllocString(text);
  const HRESULT hr = display->SetProgressMessage(message, 0);
  SysFreeString(message);
  return hr;
}

}  // namespace

namespace cooker {

// The building test of a feature class name (table order, exact before the
// "Architectural_" form; case matters).
void DecideBuilding(std::u16string_view name, uint8_t* building, uint8_t* furniture) {
  *building = 0;
  *furniture = 0;
  // Both outputs are already 0 here, so these names count as neither building nor furniture, and
  // neither does a longer name such as ExteriorShell_2.
  if (name.empty() || name.starts_with(u"ExteriorShell")) return;
  // Only the exact name counts as furniture. Architectural_Furniture therefore sets the building
  // flag below but leaves this one 0.
  for (int i = 0; kFurnitureClasses[i][0] != 0; ++i) {
    if (name == std::u16string_view(kFurnitureClasses[i])) *furniture = 1;
  }
  constexpr std::u16string_view prefix = u"Architectural_";
  for (int i = 0; kBuildingClasses[i][0] != 0; ++i) {
    const std::u16string_view entry = kBuildingClasses[i];
    // The lengths are compared first, so the prefixed form has to match in full:
    // Architectural_Walls has 14 + 5 = 19 characters and matches Walls, while Architectural_Walls2
    // has 20 and does not.
    if (name == entry || (name.size() == prefix.size() + entry.size() && name.starts_with(prefix) &&
                          name.substr(prefix.size()) == entry)) {
      *building = 1;
      return;
    }
  }
}

// The linear and vertical unit factors of a spatial reference.
void GetLayerZUnitFactor(IUnknown* reference, double* linear, double* vertical) {
  // The caller must preset linear. A reference that is not projected leaves it untouched and the
  // vertical factor copies it; BuildMLT passes 1.0, so such a reference yields 1.0 for both before
  // the direction is applied.
  if (ComPtr<IProjectedCoordinateSystem> pcs{reference}) {
    ILinearUnit* unit = nullptr;
    if (SUCCEEDED(pcs->get_CoordinateUnit(&unit)) && unit != nullptr) {
      unit->get_MetersPerUnit(linear);
      unit->Release();
    }
    *vertical = *linear;
    // The linear unit was released above, so the pointer is cleared before it is used again;
    // otherwise the null test below could pass on the old object.
    unit = nullptr;
    // A z unit overrides the copied linear factor. A reference in feet without one keeps 0.3048
    // for both.
    if (SUCCEEDED(pcs->get_ZUnit(&unit)) && unit != nullptr) {
      unit->get_MetersPerUnit(vertical);
      unit->Release();
    }
  } else {
    *vertical = *linear;
  }
  if (ComPtr<IPCSVertical> pv{reference}) {
    IVerticalCoordinateSystem* vcs = nullptr;
    if (SUCCEEDED(pv->get_VerticalCoordinateSystem(&vcs)) && vcs != nullptr) {
      // Preset to 1 so that a failed query keeps the sign. A direction of -1 turns a vertical
      // factor of 0.3048 into -0.3048, and BuildMLT carries that sign on into zUnitRatioA.
      LONG direction = 1;
      vcs->get_Direction(&direction);
      *vertical *= direction;
      vcs->Release();
    }
  }
}

}  // namespace cooker

namespace {

// Puts the spatial reference environment's switch and object back however
// the cook entry returns.
struct EnvironmentRestore {
  // When this object cannot be created, the constructor and the destructor both leave the
  // environment alone.
  ComPtr<ISpatialReferenceEnvironmentSettings> env{CLSID_SpatialReferenceEnvironment};
  VARIANT_BOOL savedSwitch = 0;
  IUnknown* savedObject = nullptr;
  EnvironmentRestore() {
    if (!env) return;
    env->get_Switch(&savedSwitch);
    // The getter hands over a reference, which the destructor gives back only after the object has
    // been put back into the environment.
    env->get_Object(&savedObject);
  }
  ~EnvironmentRestore() {
    if (env) {
      env->put_Switch(savedSwitch);
      env->putref_Object(savedObject);
    }
    if (savedObject != nullptr) savedObject->Release();
  }
};

}  // namespace

// Prepares the layer, its references and the unit values in CookValues, then cooks either by
// drawing the layer or through CookMultiLODTree, and lets the handler finish the tree. The feature
// class, selection set and texture type are changed on the way and put back by hand, so a new
// early return in the middle must restore them too.
HRESULT SimpleSkyvane::BuildMLT(IUnknown* featureLayer) {
  MLT::MLT_Handler* h = Handler();
  ComPtr<IFeatureLayer> layer(featureLayer);
  if (featureLayer == nullptr) return E_POINTER;
  if (!layer) return E_INVALIDARG;
  if (h == nullptr) return E_UNEXPECTED;
  MLT::MLT_CookerContext* ctx = h->GetCookerContext();
  if (ctx == nullptr) return E_UNEXPECTED;
  cooker::CookValues::ratioD = 1.0;

  // 1 and 2: the scene properties.
  SHORT cookPath = -1;
  // Holds a real type only once the scene extension has been found, which is why the type is put
  // back at the end under the same condition.
  int previousType = -1;
  ComPtr<IUnknown> extension;
  // Attach takes over the reference the call returns, without adding another.
  extension.Attach(GetLayerSceneExtension(featureLayer));
  if (extension) {
    LONG option = 0;
    if (ComPtr<ILayerCacheSettings> settings{extension}) settings->get_TextureCompressionMode(&option);
    // The call returns the type it replaces, kept for the end of the cook. The type set here
    // reaches CookMultiLODTree as its prev, where 5 is what allows the DDS setting to be read.
    previousType = h->SetTextureCompressionType(option == 4 ? 5 : 3);
    if (ComPtr<ILayerOverlaySource> scene{extension}) {
      LONG code = 0;
      scene->get_OutputSpatialReferenceCode(&code);
      // Only a positive code replaces the display's own wkid; the handler is given whichever one
      // stands.
      if (code > 0) wkid = code;
      h->SetOutputEPSGcode(wkid);
      BSTR text = nullptr;
      scene->get_OutputWKT(&text);
      outputWKT = String(text != nullptr ? static_cast<const char16_t*>(text) : u"");
      SysFreeString(text);
      h->SetOutputWKT(outputWKT.c_str());
      SHORT unit = 0;
      scene->get_UnitSphereOption(&unit);
      unitSphereOption = unit;
      h->SetUnitSphereOption(unit);
      scene->get_CookPath(&cookPath);
    }
    // 2.3: the clustering distance unit.
    if (ComPtr<ILayerExtensions> extensions{featureLayer}) {
      LONG count = 0;
      extensions->get_ExtensionCount(&count);
      for (LONG i = 0; i < count; ++i) {
        IUnknown* e = nullptr;
        if (FAILED(extensions->get_Extension(i, &e)) || e == nullptr) continue;
        // The ComPtr holds its own reference to the queried interface, so the raw one can be
        // released before the test. The first extension with this interface ends the search.
        ComPtr<IClusteringUnitExtension> unit(e);
        e->Release();
        if (unit) {
          double value = 0.0;
          unit->GetUnit(&value);
          // A unit of 0 becomes 1.0, and so does a failed GetUnit, because value starts at 0.
          ctx->clusteringDistanceUnit = value == 0.0 ? 1.0 : value;
          break;
        }
      }
    }
    // 2.4: the building test.
    IFeatureClass* fc = nullptr;
    layer->get_FeatureClass(&fc);
    uint8_t building = 0, furniture = 0;
    if (fc != nullptr) {
      cooker::DecideBuilding(NameOf(fc).View(), &building, &furniture);
      fc->Release();
    }
    ctx->buildingFlag = building;
    ctx->furnitureFlag = furniture;
    // Marks the two flags as settled even when there was no feature class and both are 0. Without
    // a scene extension none of the three is touched.
    ctx->buildingDecided = 1;
  }

  // 3: the environment's settings come back at every return (13).
  EnvironmentRestore restore;

  // 5: spatial references.
  ComPtr<ISpatialReference> layerReference;
  // The layer's reference is read here with its feature class attached, and again into output once
  // the class has been detached. The two can differ, and the later steps compare them as source
  // and target.
  if (ComPtr<ILayerExtentSource> source{featureLayer}) source->get_SpatialReference(&layerReference);
  ComPtr<ILayerSelection> selection(featureLayer);
  ISelectionSet* selectionSet = nullptr;
  if (selection) selection->get_SelectionSet(&selectionSet);
  IFeatureClass* featureClass = nullptr;
  layer->get_FeatureClass(&featureClass);
  // From here to the putref_FeatureClass call further down the layer has no data. Code in between
  // must not return, or the caller's layer would stay without its class and selection.
  layer->putref_FeatureClass(nullptr);
  ComPtr<ISpatialReference> output;
  if (ComPtr<ILayerExtentSource> source{featureLayer}) source->get_SpatialReference(&output);
  LONG candidateCode = 0;
  if (output) {
    output->get_FactoryCode(&candidateCode);
    // A vertical code that is already positive wins over the one of the layer's reference. It is
    // read before output may be dropped below, so it can still go into a newly created reference.
    if (verticalWkid < 1) {
      if (ComPtr<IPCSVertical> pv{output}) {
        IVerticalCoordinateSystem* vcs = nullptr;
        if (SUCCEEDED(pv->get_VerticalCoordinateSystem(&vcs)) && vcs != nullptr) {
          LONG vcode = -1;
          vcs->get_FactoryCode(&vcode);
          verticalWkid = vcode;
          vcs->Release();
        }
      }
    }
    // A positive wkid that differs from the reference's code rejects that reference. With wkid
    // 4326 and a layer in 3857, output is dropped and made again from the code; with a wkid of 0
    // or less it is kept.
    if (wkid > 0 && wkid != candidateCode) output = nullptr;
  }
  if (!output) {
    ComPtr<ISpatialReferenceFactory3> factory(CLSID_SpatialReferenceEnvironment);
    if (factory) {
      // A well-known text takes precedence over the code. Only a reference made from the code gets
      // the vertical system added, so a text has to bring its own.
      if (!h->GetOutputWKT().IsEmpty()) {
        ComPtr<ISpatialReferenceFromText> fromText(factory);
        BSTR text = SysAllocString(h->GetOutputWKT().c_str());
        if (fromText) fromText->CreateFromText(text, &output);
        SysFreeString(text);
      } else {
        factory->CreateSpatialReference(wkid, &output);
        if (output && verticalWkid >= 0) {
          IVerticalCoordinateSystem* vcs = nullptr;
          ComPtr<IPCSVertical> pv(output);
          if (pv && SUCCEEDED(factory->CreateVerticalCoordinateSystem(verticalWkid, &vcs)) && vcs != nullptr) {
            pv->putref_VerticalCoordinateSystem(vcs);
            vcs->Release();
          }
        }
      }
      // The code is read again because step 7 tests it on the new reference, not on the one that
      // was dropped.
      if (output) output->get_FactoryCode(&candidateCode);
    }
  }
  // The class goes back before the selection set. The reference to the class is held until after
  // the cook, since the extent below is read from it.
  layer->putref_FeatureClass(featureClass);
  if (selection) selection->putref_SelectionSet(selectionSet);
  if (selectionSet != nullptr) selectionSet->Release();

  // 6: ratio D, the projected height of 100 units above the middle of the
  // data; 1.0 whenever it cannot be had (never the value of an earlier cook).
  cooker::CookValues::ratioD = 1.0;
  // Stays -1 without a vertical system. The ratio is measured only when both the layer and the
  // output have a vertical code of at least 0.
  LONG layerVerticalCode = -1;
  if (ComPtr<IPCSVertical> pv{layerReference.GetInterfacePtr()}) {
    IVerticalCoordinateSystem* vcs = nullptr;
    if (SUCCEEDED(pv->get_VerticalCoordinateSystem(&vcs)) && vcs != nullptr) {
      vcs->get_FactoryCode(&layerVerticalCode);
      vcs->Release();
    }
  }
  if (layerVerticalCode >= 0 && verticalWkid >= 0 && featureClass != nullptr && output) {
    ComPtr<IEnvelope> extent;
    if (ComPtr<ILayerExtentSource> source{featureClass}) source->get_Extent(&extent);
    if (extent) {
      double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
      extent->get_XMin(&xmin);
      extent->get_YMin(&ymin);
      extent->get_XMax(&xmax);
      extent->get_YMax(&ymax);
      IPoint* point = nullptr;
      nimbrel::om::CreatePoint((xmin + xmax) * 0.5, (ymin + ymax) * 0.5, layerReference, &point);
      ComPtr<IPoint> held;
      held.Attach(point);
      ComPtr<ITransformationChoice> choice(CLSID_SpatialReferenceEnvironment);
      IUnknown* transformation = nullptr;
      if (held && choice) {
        // Height and z-awareness must be set before the projection, so that the z value takes part
        // in it.
        held->put_Z(100.0);
        if (ComPtr<IZAware> aware{held.GetInterfacePtr()}) aware->put_ZAware(VARIANT_TRUE);
        choice->ChooseTransformation(layerReference, output, extent, &transformation);
      }
      ComPtr<IPointProjection> projection(held.GetInterfacePtr());
      if (projection && transformation != nullptr &&
          SUCCEEDED(projection->ProjectWithTransformation(output, transformation))) {
        // Starts at the input height so that a failed read gives a ratio of 1.0. If 100 comes back
        // as 328.08, ratioD becomes 3.2808; a value that is not finite is ignored.
        double z = 100.0;
        held->get_Z(&z);
        if (std::isfinite(z)) cooker::CookValues::ratioD = z / 100.0;
      }
      if (transformation != nullptr) transformation->Release();
    }
  }

  // 7: the output reference becomes the layer's.
  if (output) {
    layer->putref_SpatialReference(output);
    if (cooker::IsGeographicCode(candidateCode)) {
      // The display keeps a counted reference of its own. AddRef comes before the release of the
      // old one, so nothing is destroyed early when both are the same object.
      output->AddRef();
      if (geographicReference != nullptr) geographicReference->Release();
      geographicReference = output;
    }
  }
  // 8: unit factors.
  double layerLinear = 1.0, layerVertical = 1.0;
  cooker::GetLayerZUnitFactor(layerReference, &layerLinear, &layerVertical);
  double c = 1.0, e = 1.0;
  cooker::GetLayerZUnitFactor(output, &c, &e);
  cooker::CookValues::linearUnitDivisorC = c;
  cooker::CookValues::outputVerticalFactorE = e;
  // Converts layer heights into output units: a layer in feet with output in metres gives 0.3048 /
  // 1.0 = 0.3048. The test avoids dividing by a zero factor.
  cooker::CookValues::zUnitRatioA = e != 0.0 ? layerVertical / e : 1.0;

  // 9: the cook path.
  HRESULT result = S_OK;
  if (cookPath == 0) {
    // This tests the requested wkid, whereas step 7 tested the code of the reference actually
    // obtained, so geographicReference may still be null here.
    if (cooker::IsGeographicCode(wkid)) {
      if (geographicReference == nullptr) {
        ComPtr<ISpatialReferenceFromText> fromText(CLSID_SpatialReferenceEnvironment);
        ISpatialReference* made = nullptr;
        BSTR text = SysAllocString(kWgs1984Wkt);
        // The new reference passes to the display without a further AddRef.
        if (fromText && SUCCEEDED(fromText->CreateFromText(text, &made))) geographicReference = made;
        SysFreeString(text);
      }
      if (ComPtr<ISpatialReference> geo{geographicReference}) layer->putref_SpatialReference(geo);
    }
    // Only a result of 1 is undone by HideLayer after the draw; with any other result the layer
    // keeps its visibility.
    const HRESULT shown = ShowLayer(featureLayer);
    LONG phase = 1;
    ComPtr<ILayerSelection> sel(featureLayer);
    (void)sel;
    result = layer->Draw(phase, static_cast<IDisplay3DPriv3*>(this), h->GetCancelTracker());
    h->LapTimer(u"Interior Nodes Populated in:");
    if (shown == 1) HideLayer(featureLayer);
  } else {
    // Raised only while the tree is cooked, so that code reached from there can tell this entry
    // from others.
    cookEntryFlag = 1;
    result = CookMultiLODTree(this, featureLayer);
    cookEntryFlag = 0;
  }
  // 10, 11.
  if (extension) h->SetTextureCompressionType(previousType);
  // The buffer is owned by the context and lives for one cook. Pointer and size are reset together
  // so that the next cook does not find a size without a block.
  if (ctx->scratchBuffer != nullptr) {
    free(ctx->scratchBuffer);
    ctx->scratchBuffer = nullptr;
  }
  ctx->scratchSize = 0;
  if (featureClass != nullptr) featureClass->Release();

  // 12.
  if (result == S_OK || ctx->leafCount == 0) {
    serverGLContext.Release();
    // A cancelled tree cook ends with E_FAIL and a leaf count of 0, so it arrives here as well and
    // the handler is told of the cancel. A failure with leaves left skips this and is returned as
    // it is.
    const bool ok = h->FinishBuildingMLT(h->GetCancelHolder()->IsCancelled());
    // The tracker is asked once more after the finish; if it says stop, the result is E_ABORT even
    // when the finish succeeded.
    if (h->GetCancelTracker() != nullptr && !cooker::TrackerSaysGoOn(h->GetCancelTracker())) {
      h->GetCancelHolder()->SetCancelled();
      return E_ABORT;
    }
    return ok ? S_OK : S_FALSE;
  }
  return result;
}

// Runs the steps in a fixed order on the handler's shared context: reset, scan, leaf clustering,
// index levels, interior nodes, trimming, node regions. The leaf count carries the outcome: a
// cancel between steps sets it to 0, and the return value is derived from it alone.
HRESULT SimpleSkyvane::CookMultiLODTree(SimpleSkyvane* display, IUnknown* layer) {
  if (layer == nullptr || display == nullptr) return S_FALSE;
  MLT::MLT_Handler* h = display->Handler();
  MLT::MLT_CookerContext* ctx = h != nullptr ? h->GetCookerContext() : nullptr;
  if (ctx == nullptr) return E_FAIL;
  // 2.
  ctx->MakeCurrent();
  // The cook itself runs with type 3. The replaced type is kept only to decide about the DDS
  // setting at the end; putting it back is left to BuildMLT.
  const int prev = h->SetTextureCompressionType(3);
  // 3: no class of this program answers the host-test interface.
  // 4.
  if (h->modeCompanion != 0) h->modeByte = 1;
  ctx->InitCTX();
  ctx->probeFlag = 1;
  ctx->afterFurnitureByte = 0;
  MLT::MLT_MaterialTable* materials = h->GetMaterialTable();
  // The map and the records are emptied together, so that no material of an earlier cook can be
  // found in this one.
  if (materials->map.EntryCount() > 0) StringHashMap::RemoveAll(&materials->map);
  materials->records.clear();
  // 5.
  display->messagePrefix = String();
  // With the flag set, a layer named Roads gives the prefix "Roads: "; otherwise the prefix stays
  // empty.
  if (h->messagePrefixFlag != 0) {
    if (ComPtr<ILayer> named{layer}) {
      BSTR name = nullptr;
      named->get_Name(&name);
      display->messagePrefix = String(name != nullptr ? static_cast<const char16_t*>(name) : u"");
      display->messagePrefix += u": ";
      SysFreeString(name);
    }
  }
  auto cancelled = [h] { return h->GetCancelHolder()->IsCancelled(); };
  // 6, 7.
  SetMessage(display, u"Scanning features");
  ReadCookerSettings();
  h->maximumTextureSize = cooker::CookerSettings::MaxTextureEdge();
  // The scan result only chooses the log text and its level. A failed scan does not stop the cook;
  // the leaf count decides that further down.
  const HRESULT scan = ScanFeatures(display, layer);
  String line;
  line.Format(u"Cook Cache (Step 1 Of 4) : Scanning Features %s", scan == S_OK ? u"SUCCESS" : u"FAILURE");
  h->GetLogger()->Log(kFinishSource, line.c_str(), scan == S_OK ? 0 : 2);
  h->perCookByte = 0;
  // 8, 9.
  if (ctx->leafCount < 1) ctx->leafCount = static_cast<int32_t>(h->SkipNodes(0) - 1);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The clock value is in seconds and is passed on in milliseconds: 1700000000.25 becomes
  // 1700000000250.
  h->SetHistoricMoment(now * 1000.0);
  h->LapTimer(u"Leaf Nodes Populated in:");
  // 10 to 15: any cancel between the steps ends with no leaf.
  [&] {
    // The steps sit in a lambda so that a return leaves only them. The end block after it still
    // runs, which clears the message and releases the GL context.
    if (cancelled()) {
      ctx->leafCount = 0;
      return;
    }
    if (ctx->leafCount <= 0) return;
    ClusterLeafNodes(display);
    if (cancelled()) {
      ctx->leafCount = 0;
      return;
    }
    SetMessage(display, u"Populating index nodes");
    const int levels = ClusterIndexLevels(display);
    if (cancelled()) {
      ctx->leafCount = 0;
      return;
    }
    h->LapTimer(u"Index Nodes Populated in:");
    h->ReorderNodes();
    if (cancelled()) {
      ctx->leafCount = 0;
      return;
    }
    // Tested again because the clustering steps work on the same context and may have left no
    // leaf.
    if (ctx->leafCount <= 0) return;
    // The interior nodes are populated here only when ClusterIndexLevels reports 0 levels; with
    // any other result this step is passed over.
    if (levels == 0) {
      PopulateInteriorNodes(display);
      if (cancelled()) {
        ctx->leafCount = 0;
        return;
      }
      h->FlushFiles();
      h->LapTimer(h->decimatorType == 1
                      ? u"using PyramidDecimatorType(VERTICES"
                        u") Interior Nodes Populated in:"
                      : u"Interior Nodes Populated in:");
    }
    if (h->HasInaccessibleNodes()) {
      // The nodes are put in order again before the trim, since the interior step has run since
      // the first ordering.
      h->ReorderNodes();
      h->TrimLodTree();
      h->LapTimer(u"Nodes Trimmed in:");
      if (cancelled()) {
        ctx->leafCount = 0;
        return;
      }
    }
    // Comes after the trim, so that the regions are settled on the nodes that remain.
    h->FinalizeNodeRegions(layer);
    SetMessage(display, u"Building DXT mipmaps");
    if (cancelled()) {
      ctx->leafCount = 0;
      return;
    }
    // Type 5 can return only when it was set before this cook and the setting asks for it;
    // otherwise type 3 stays in force until BuildMLT puts the old one back.
    if (prev == 5) ReadOutputDDSSetting(display);
  }();
  // 16: the end block.
  SetMessage(display, u"                      ");
  display->SetProgressPosition(2, 1);
  h->SetReportProgress(true);
  // BuildMLT releases this context too, because its draw path does not pass through here.
  display->serverGLContext.Release();
  return ctx->leafCount > 0 ? S_OK : E_FAIL;
}

void SimpleSkyvane::ReadCookerSettings() { cooker::CookerSettings::ReadPass(); }

// The result is S_OK whether or not the setting is on, so a caller has to look at the handler's
// type to see the effect.
HRESULT SimpleSkyvane::ReadOutputDDSSetting(SimpleSkyvane* display) {
  if (cooker::CookerSettings::ReadOutputDDS() && display != nullptr && display->Handler() != nullptr)
    display->Handler()->SetTextureCompressionType(5);
  return S_OK;
}
