/*
 * Checks the mapping between longitude and latitude and the flat frame in which six cube faces are
 * laid out, 90 degrees a side. Faces 0 to 3 keep coordinates unchanged, while 4 and 5 fold the
 * polar caps, so the tests look at shared edges, poles and round trips.
 */
#include <gtest/gtest.h>

#include "platform/orbicon/CubeFaces.h"

using namespace orbicon;

TEST(CubeFaces, EquatorialFacesArePlateCarree) {
  double lon, lat, x, y;
  FrameToGeographic(2, 12.5, -30.25, lon, lat);
  EXPECT_DOUBLE_EQ(lon, 12.5);
  EXPECT_DOUBLE_EQ(lat, -30.25);
  GeographicToFrame(3, 100, 40, x, y);
  EXPECT_DOUBLE_EQ(x, 100);
  EXPECT_DOUBLE_EQ(y, 40);
  EXPECT_EQ(FaceOfGeographic(-100, 0), 0);
  // A shared meridian belongs to the face on its west.
  EXPECT_EQ(FaceOfGeographic(-90, 0), 0);
  EXPECT_EQ(FaceOfGeographic(-10, 0), 1);
  EXPECT_EQ(FaceOfGeographic(10, 0), 2);
  EXPECT_EQ(FaceOfGeographic(170, 45), 3);
  EXPECT_EQ(FaceOfGeographic(0, 60), 4);
  EXPECT_EQ(FaceOfGeographic(0, -60), 5);
}

TEST(CubeFaces, PolarEdgesContinueTheLayout) {
  // The lower edge of face 4 is the upper edge of face 0; the upper edge of
  // face 5 is the lower edge of face 1.
  for (double x = -180; x <= -90; x += 7.5) {
    double lon, lat;
    FrameToGeographic(4, x, 45, lon, lat);
    EXPECT_NEAR(lat, 45, 1e-12);
    // At -180 the longitude may equally be 180, so only the latitude is checked there.
    if (x > -180) {
      EXPECT_NEAR(lon, x, 1e-9) << x;
    }
  }
  for (double x = -90; x <= 0; x += 7.5) {
    double lon, lat;
    FrameToGeographic(5, x, -45, lon, lat);
    EXPECT_NEAR(lat, -45, 1e-12);
    EXPECT_NEAR(lon, x, 1e-9) << x;
  }
  double lon, lat;
  FrameToGeographic(4, -135, 90, lon, lat);
  EXPECT_DOUBLE_EQ(lat, 90);
  FrameToGeographic(5, -45, -90, lon, lat);
  EXPECT_DOUBLE_EQ(lat, -90);
}

TEST(CubeFaces, PolarMappingRoundTrips) {
  for (int face : {4, 5}) {
    // The last latitude is 86.7; at the pole itself the longitude could not be recovered.
    for (double lat = 46; lat < 90; lat += 3.7) {
      for (double lon = -179; lon < 180; lon += 11.3) {
        const double la = face == 4 ? lat : -lat;
        double x, y, lon2, lat2;
        GeographicToFrame(face, lon, la, x, y);
        EXPECT_EQ(FaceOfFramePoint(x, y), face) << lon << " " << la;
        FrameToGeographic(face, x, y, lon2, lat2);
        EXPECT_NEAR(lat2, la, 1e-9);
        EXPECT_NEAR(lon2, lon, 1e-9) << face << " " << lon << " " << la;
      }
    }
  }
}

TEST(CubeFaces, TileExtentFollowsTheFaceTable) {
  // Face 4 starts at (-180, 45). Level 1 halves its 90 degrees, so tile (1, 1) starts 45 further
  // on both axes, at (-135, 90).
  const FrameExtent e = TileFrameExtent(4, 1, 1, 1);
  EXPECT_DOUBLE_EQ(e.xMin, -135);
  EXPECT_DOUBLE_EQ(e.xMax, -90);
  EXPECT_DOUBLE_EQ(e.yMin, 90);
  EXPECT_DOUBLE_EQ(e.yMax, 135);
  const FrameExtent n = TileFrameExtent(2, -3, 0, 0);  // negative level is level 0
  EXPECT_DOUBLE_EQ(n.xMin, 0);
  EXPECT_DOUBLE_EQ(n.yMax, 45);
  double lon, lat;
  EXPECT_FALSE(LayoutToGeographic(100, 100, lon, lat));  // beyond face 3, above the equator band
}
