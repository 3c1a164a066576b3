/*
 * Describes a spatial reference by its horizontal and vertical codes and its WKT text.
 * create_spatial_reference asks the object itself first; Identify then has PROJ parse the WKT and
 * fills in only the codes still below 1. The engine holds no state, and each identification uses a
 * PROJ context of its own.
 */
#include "platform/fresk3d/geo/GeoEngine.h"

#include <proj.h>

#include <string>

#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/plinthos/BString.h"

namespace {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

// The EPSG code PROJ is confident the object stands for, -1 when none.
int IdentifiedCode(PJ_CONTEXT* ctx, const PJ* object) {
  if (object == nullptr) return -1;
  // An EPSG id carried by the object itself settles the matter without a search.
  if (const char* auth = proj_get_id_auth_name(object, 0); auth != nullptr && std::string(auth) == "EPSG")
    if (const char* code = proj_get_id_code(object, 0)) return std::atoi(code);
  int* confidence = nullptr;
  PJ_OBJ_LIST* matches = proj_identify(ctx, object, "EPSG", nullptr, &confidence);
  int found = -1;
  if (matches != nullptr) {
    // Below 70 PROJ matches by parameters only, the names differ wholly.
    if (proj_list_get_count(matches) > 0 && confidence != nullptr && confidence[0] >= 70) {
      PJ* best = proj_list_get(ctx, matches, 0);
      if (const char* code = best != nullptr ? proj_get_id_code(best, 0) : nullptr) found = std::atoi(code);
      proj_destroy(best);
    }
    proj_list_destroy(matches);
  }
  proj_int_list_destroy(confidence);
  // atoi gives 0 for text that is not a number, which counts as not found.
  return found > 0 ? found : -1;
}

class StandAloneEngine final : public i3slib::geo::GeoEngine3 {
 public:
  std::shared_ptr<i3slib::geo::SRDesc> create_spatial_reference(ISpatialReference* sr) const override {
    if (sr == nullptr) return nullptr;
    auto desc = std::make_shared<i3slib::geo::SRDesc>();
    LONG code = 0;
    if (SUCCEEDED(sr->get_FactoryCode(&code)) && code > 0) desc->wkid = code;
    if (Ref<IPCSVertical> v = QueryAs<IPCSVertical>(sr)) {
      Ref<IVerticalCoordinateSystem> vcs;
      LONG vcode = 0;
      if (SUCCEEDED(v->get_VerticalCoordinateSystem(vcs.put())) && vcs && SUCCEEDED(vcs->get_FactoryCode(&vcode)) &&
          vcode > 0)
        desc->vcsWkid = vcode;
    }
    BString wkt;
    if (SUCCEEDED(sr->ExportToWKT(&wkt))) desc->wkt = wkt.ToUtf8();
    // Also runs when just the vertical code is missing; a horizontal code of 4326 from the object
    // is then kept as it is.
    if ((desc->wkid < 1 || desc->vcsWkid < 1) && !desc->wkt.empty()) Identify(desc.get());
    // Copied after Identify so that codes found through PROJ are included.
    desc->latestWkid = desc->wkid;
    desc->latestVcsWkid = desc->vcsWkid;
    return desc;
  }

 private:
  static void Identify(i3slib::geo::SRDesc* desc) {
    PJ_CONTEXT* ctx = proj_context_create();
    proj_log_level(ctx, PJ_LOG_NONE);
    PJ* crs = proj_create(ctx, desc->wkt.c_str());
    if (crs != nullptr) {
      // In a compound system part 0 is the horizontal and part 1 the vertical system. Each is
      // identified separately, since the code of the whole would fit neither field.
      if (proj_get_type(crs) == PJ_TYPE_COMPOUND_CRS) {
        PJ* horizontal = proj_crs_get_sub_crs(ctx, crs, 0);
        PJ* vertical = proj_crs_get_sub_crs(ctx, crs, 1);
        if (desc->wkid < 1) desc->wkid = IdentifiedCode(ctx, horizontal);
        if (desc->vcsWkid < 1) desc->vcsWkid = IdentifiedCode(ctx, vertical);
        // The parts are objects of their own and need destroying besides crs, all before the
        // context they were made in.
        proj_destroy(horizontal);
        proj_destroy(vertical);
      } else if (desc->wkid < 1) {
        desc->wkid = IdentifiedCode(ctx, crs);
      }
      proj_destroy(crs);
    }
    proj_context_destroy(ctx);
  }
};

}  // namespace

namespace Fresk3D {

// The helper argument is ignored, and each call returns a new engine.
std::shared_ptr<i3slib::geo::GeoEngine3> createStandAloneGeoEngine(const std::shared_ptr<SpatialRefFromLasHelper>&) {
  return std::make_shared<StandAloneEngine>();
}

}  // namespace Fresk3D
