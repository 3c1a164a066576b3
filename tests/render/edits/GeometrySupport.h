#pragma once
// Geometries of the object model made for the edit tests.
#include <gtest/gtest.h>

#include <vector>

#include "framework/ComPtr.h"
#include "platform/objectmodel/Geometry.h"

namespace edit_test {

using Parts = std::vector<std::vector<WKSPointZ>>;

// A Z-aware geometry of the type (3 polyline, 4 polygon, 9 multipatch).
inline velmar::ComPtr<IGeometry> Make(LONG type, const Parts& parts) {
  IGeometry* g = nullptr;
  EXPECT_EQ(nimbrel::om::CreateGeometry(type, parts, true, nullptr, &g), S_OK);
  velmar::ComPtr<IGeometry> kept;
  kept.Attach(g);
  return kept;
}

inline velmar::ComPtr<IPoint> MakePoint(double x, double y) {
  IPoint* p = nullptr;
  EXPECT_EQ(nimbrel::om::CreatePoint(x, y, nullptr, &p), S_OK);
  velmar::ComPtr<IPoint> kept;
  kept.Attach(p);
  return kept;
}

}  // namespace edit_test
