#pragma once
// Inside view of the spatial reference objects, for the geometry and layer
// classes of this folder (not for other folders).
#include <cstdlib>
#include <memory>
#include <string>

#include <ogr_spatialref.h>

#include "platform/objectmodel/SpatialReference.h"

namespace nimbrel::om {

struct SpatialReferenceData {
  // The system itself; for the cube its geographic base (WGS 84).
  std::unique_ptr<OGRSpatialReference> ogr;
  int cube = 0;  // 1, 901, 902 or 0
  std::string name;
  LONG code = 0;
};

struct ISpatialReferenceData : IUnknown {
  NIMBREL_IID("2925AFEF-83A1-48C6-AFA2-0A6E16D8FC03")
  virtual const SpatialReferenceData& Data() const = 0;
};

// The data of a system GDAL reads: a copy in longitude-first order, its
// name and its authority code (0 without one).
inline SpatialReferenceData DataFromOgr(const OGRSpatialReference& sr) {
  SpatialReferenceData d;
  d.ogr.reset(sr.Clone());
  d.ogr->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  d.name = sr.GetName() ? sr.GetName() : "";
  const char* code = sr.GetAuthorityCode(nullptr);
  d.code = code ? std::atoi(code) : 0;
  return d;
}

// The data behind a reference made here; null for foreign objects.
const SpatialReferenceData* DataOf(ISpatialReference* sr);
// A new reference object over a copy of data.
HRESULT WrapSpatialReference(const SpatialReferenceData& data, ISpatialReference** out);
// Sends GDAL's messages to a quiet handler (once per process).
void QuietGdalErrors();

}  // namespace nimbrel::om
