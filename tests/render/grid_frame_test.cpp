// The coordinate grids in frames: the graticule's special lines through the
// centre and the horizon clip, the MGRS zone boundary and zone labels, the
// US grid only over its cells.
#include <algorithm>
#include <cmath>

#include "FrameTestSupport.h"
#include "display/ISkyvaneRendering3.h"
#include "overlays/Graticule.h"
#include "overlays/MgrsGrid.h"

using namespace render_test;

namespace {

struct GridFrame : FrameFixture {
  Pixels Frame(ULONG mode) {
    ISkyvaneRendering3* rendering = nullptr;
    EXPECT_EQ(sky->GetNonDelegatingUnknown()->QueryInterface(__uuidof(ISkyvaneRendering3),
                                                             reinterpret_cast<void**>(&rendering)),
              S_OK);
    rendering->put_GridMode(mode);
    rendering->Release();
    EXPECT_EQ(DrawUntilComplete(), S_OK);
    return Read();
  }
  // Rows (from the top) of the centre column's middle half where two frames differ.
  static int ColumnDifferences(const Pixels& a, const Pixels& b, int x) {
    int n = 0;
    for (int y = a.height / 4; y < 3 * a.height / 4; ++y)
      if (!std::equal(a.At(x, y), a.At(x, y) + 3, b.At(x, y))) ++n;
    return n;
  }
  static int RowDifferences(const Pixels& a, const Pixels& b, int y) {
    int n = 0;
    for (int x = a.width / 4; x < 3 * a.width / 4; ++x)
      if (!std::equal(a.At(x, y), a.At(x, y) + 3, b.At(x, y))) ++n;
    return n;
  }
  // Pixels in a box around a point (window pixels from the top-left) that
  // are cyan: the label colour over the globe.
  static int CyanPixels(const Pixels& p, int cx, int cy, int half) {
    int n = 0;
    for (int y = std::max(0, cy - half); y < std::min(p.height, cy + half); ++y)
      for (int x = std::max(0, cx - half); x < std::min(p.width, cx + half); ++x) {
        const uint8_t* c = p.At(x, y);  // top row first
        if (c[1] > 150 && c[2] > 150 && c[0] < 100) ++n;
      }
    return n;
  }
};

TEST_F(GridFrame, GraticuleCrossesTheCentreAndStopsAtTheHorizon) {
  Attach(400, 300);
  Place(0, 0, 20000);
  const Pixels none = Frame(0), grid = Frame(1);
  // The prime meridian and the equator run through the centre.
  EXPECT_GT(ColumnDifferences(none, grid, 200), 100);
  EXPECT_GT(RowDifferences(none, grid, 150), 150);
  // Outside the globe's disc nothing changes.
  int outside = 0;
  for (int y = 0; y < 300; ++y)
    for (int x : {2, 397})
      if (!std::equal(none.At(x, y), none.At(x, y) + 3, grid.At(x, y))) ++outside;
  EXPECT_EQ(outside, 0);
}

TEST_F(GridFrame, MgrsShowsTheZoneBoundaryAndTheUsGridOnlyItsCells) {
  Attach(400, 300);
  Place(50, 6, 800);
  const Pixels none = Frame(0), mgrs = Frame(5), us = Frame(6);
  // 6 E is the boundary of zones 31 and 32, beneath the observer.
  EXPECT_GT(ColumnDifferences(none, mgrs, 200), 100);
  // The US grid draws nothing over Europe.
  EXPECT_EQ(ColumnDifferences(none, us, 200), 0);
  EXPECT_EQ(RowDifferences(none, us, 150), 0);
  // Cyan label text in the boxes of the zone labels 31U (3 E) and 32U
  // (9 E), both at 52 N, where the frame's own view projects them.
  for (double lon : {3.0, 9.0}) {
    int x = 0, y = 0;
    ASSERT_TRUE(Project(lon, 52, &x, &y)) << lon;
    EXPECT_GT(CyanPixels(mgrs, x, y, 12), 5) << lon;
    EXPECT_EQ(CyanPixels(none, x, y, 12), 0) << lon;
  }
}

TEST_F(GridFrame, UsGridShowsItsZoneBoundary) {
  Attach(400, 300);
  Place(39, -78, 800);
  const Pixels none = Frame(0), us = Frame(6);
  // -78 is the boundary of 17S and 18S.
  EXPECT_GT(ColumnDifferences(none, us, 200), 100);
}

// A grid whose label text cannot be allocated.
struct OutOfMemoryGrid : CMGRSGrid {
  void DrawZoneLabel(char, int, const double*, const double*, const int*, vozBitmapFont*) override {
    throw GridOutOfMemory();
  }
};

TEST_F(GridFrame, LabelTextsOutOfMemoryStopTheLabelPassAndFailTheFrame) {
  Attach(400, 300);
  Place(50, 6, 800);
  Frame(5);
  delete sky->mgrsGrid;
  sky->mgrsGrid = new OutOfMemoryGrid;
  viewer->MakeContextCurrent();
  EXPECT_EQ(S()->Redraw(camera), E_OUTOFMEMORY);
  // The next frames draw on; the grid's lists are deleted with the display.
  viewer->MakeContextCurrent();
  EXPECT_EQ(S()->Redraw(camera), E_OUTOFMEMORY);
}

}  // namespace
