#pragma once
// The geographic engine of the in-house 3D library: spatial reference
// descriptions (codes and well-known text) of object-model spatial
// references, for the scene layer builder. Codes the reference does not
// carry are found by PROJ from its well-known text.
#include <memory>

#include "platform/tessaron/psl_point_layer.h"

struct ISpatialReference;

namespace i3slib::geo {

class GeoEngine3 {
 public:
  virtual ~GeoEngine3() = default;
  // The description of sr: its factory code (or, without one, the EPSG code
  // PROJ identifies from its text), the code of its vertical system (likewise
  // from a compound text), the latest codes (equal to those) and its text.
  // Codes that stay unknown are -1. Null for a null reference.
  virtual std::shared_ptr<SRDesc> create_spatial_reference(ISpatialReference* sr) const = 0;
};

}  // namespace i3slib::geo

namespace Fresk3D {

// Reads spatial references out of LAS headers; the stand-alone engine of
// the point build is made without one.
class SpatialRefFromLasHelper;

std::shared_ptr<i3slib::geo::GeoEngine3> createStandAloneGeoEngine(
    const std::shared_ptr<SpatialRefFromLasHelper>& lasHelper);

}  // namespace Fresk3D
