// Vertex containers draped over the globe through the display's private
// interface: runs between empty points, the colour rules, and the records
// that draw nothing.
#include <cmath>
#include <vector>

#include "display/ISkyvanePriv.h"
#include "render/graphics/GCVertices.h"
#include "tests/render/DrapeFrameSupport.h"

using drape_test::DrapeFrame;

namespace {

// A container of one part through lon/lat points; NAN longitudes are empty points.
struct Draped {
  GCVertices c;
  Draped(Skyvane* sky, int kind, const std::vector<std::pair<double, double>>& points) : c(64) {
    c.kind = kind;
    c.SetPartCount(1);
    c.Part(0)->firstVertex = 0;
    c.Part(0)->width = 5.0f;
    const float red[4] = {1, 0, 0, 1};
    std::copy(red, red + 4, c.Part(0)->color);
    int n = 0;
    for (const auto& [lon, lat] : points) {
      GCVertex& v = c.vertices[n++];
      if (std::isnan(lon)) {
        v.globe.SetEmpty();
        continue;
      }
      double g[3];
      sky->GlobePosition(lon, lat, 0, g);
      v.globe = WKSPointZ{g[0], g[1], g[2]};
    }
    c.count = n;
  }
};

class DrapedContainer : public DrapeFrame {
 protected:
  // Whether the frame has a reddish pixel within two pixels of (lon, lat).
  bool RedNear(const render_test::Pixels& p, double lon, double lat) const {
    int x = 0, y = 0;
    if (!PixelOf(lon, lat, &x, &y)) return false;
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx) {
        const int px = x + dx, py = y + dy;
        if (px < 0 || py < 0 || px >= kSide || py >= kSide) continue;
        const uint8_t* q = p.At(px, py);
        if (q[0] > 80 && q[1] < 60 && q[2] < 60) return true;
      }
    return false;
  }
};

TEST_F(DrapedContainer, DrapedContainerRunsStopAtEmptyPoints) {
  Place(0, 5, 3000);
  Settle();
  const double e = NAN;
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> points;
    std::vector<std::pair<double, double>> drawn, blank;
  } const cases[] = {
      {"one gap", {{0, 0}, {4, 0}, {e, 0}, {6, 0}, {10, 0}}, {{2, 0}, {8, 0}}, {{5, 0}}},
      {"two empty points in a row", {{0, 0}, {4, 0}, {e, 0}, {e, 0}, {6, 0}, {10, 0}}, {{2, 0}, {8, 0}}, {{5, 0}}},
      {"leading empty point", {{e, 0}, {0, 0}, {4, 0}}, {{2, 0}}, {{7, 0}}},
      {"a lone point after the gap", {{0, 0}, {4, 0}, {e, 0}, {10, 0}}, {{2, 0}}, {{7, 0}}},
      {"repeated points", {{0, 0}, {0, 0}, {4, 0}, {4, 0}}, {{2, 0}}, {{7, 0}}},
  };
  for (const Case& c : cases) {
    Draped line(sky, 3, c.points);
    HRESULT hr = E_FAIL;
    const render_test::Pixels frame = Frame([&] { hr = sky->DrawDrapedContainer(&line.c); });
    EXPECT_EQ(hr, S_OK) << c.what;
    for (const auto& [lon, lat] : c.drawn) EXPECT_TRUE(RedNear(frame, lon, lat)) << c.what << " at " << lon;
    for (const auto& [lon, lat] : c.blank) EXPECT_FALSE(RedNear(frame, lon, lat)) << c.what << " at " << lon;
  }
}

TEST_F(DrapedContainer, DrapedContainerColoursAndRefusals) {
  Place(0, 5, 3000);
  Settle();
  Frame([&] {
    // A part's colour at its alpha x 0.6; a selected one in the selection
    // colour at its transparency x 0.6 / 255.
    Draped line(sky, 3, {{0, 0}, {4, 0}});
    line.c.Part(0)->color[3] = 0.5f;
    EXPECT_EQ(sky->DrawDrapedContainer(&line.c), S_OK);
    EXPECT_DOUBLE_EQ(sky->currentGLColor[3], 0.5 * 0.6);
    EXPECT_FLOAT_EQ(sky->currentLineWidth, 5.0f);
    line.c.Part(0)->selected = 1;
    EXPECT_EQ(sky->DrawDrapedContainer(&line.c), S_OK);
    double selection[4];
    sky->SelectionGLColor(selection);
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(sky->currentGLColor[i], selection[i]) << i;

    // Kind 5 sets the colour and answers S_FALSE.
    Draped other(sky, 5, {{0, 0}, {4, 0}});
    other.c.Part(0)->color[1] = 0.25f;
    EXPECT_EQ(sky->DrawDrapedContainer(&other.c), S_FALSE);
    EXPECT_DOUBLE_EQ(sky->currentGLColor[1], 0.25);

    // An end index of 1: nothing of the part, not even its colour.
    Draped single(sky, 3, {{0, 0}});
    single.c.Part(0)->color[1] = 0.75f;
    EXPECT_EQ(sky->DrawDrapedContainer(&single.c), S_FALSE);
    EXPECT_DOUBLE_EQ(sky->currentGLColor[1], 0.25);

    // While recording: nothing and no colour.
    sky->recordingFlagA = 1;
    line.c.Part(0)->selected = 0;
    line.c.Part(0)->color[1] = 0.5f;
    EXPECT_EQ(sky->DrawDrapedContainer(&line.c), S_FALSE);
    EXPECT_DOUBLE_EQ(sky->currentGLColor[1], 0.25);
    sky->recordingFlagA = 0;

    // Raw records that do not hold together: no read outside them.
    Draped tooMany(sky, 3, {{0, 0}, {4, 0}});
    tooMany.c.count = tooMany.c.capacity + 1;
    Draped backwards(sky, 3, {{0, 0}, {4, 0}, {5, 0}, {6, 0}});
    backwards.c.SetPartCount(2);
    backwards.c.Part(1)->firstVertex = 1;
    backwards.c.Part(0)->firstVertex = 3;
    Draped beyond(sky, 3, {{0, 0}, {4, 0}});
    beyond.c.SetPartCount(2);
    beyond.c.Part(1)->firstVertex = 40;
    Draped noArrays(sky, 3, {{0, 0}, {4, 0}});
    GCVertex* kept = noArrays.c.vertices;
    noArrays.c.vertices = nullptr;
    for (GCVertices* c : {&tooMany.c, &backwards.c, &beyond.c, &noArrays.c})
      EXPECT_EQ(sky->DrawDrapedContainer(c), S_FALSE);
    noArrays.c.vertices = kept;
    EXPECT_EQ(sky->DrawDrapedContainer(nullptr), S_FALSE);
  });
}

}  // namespace
