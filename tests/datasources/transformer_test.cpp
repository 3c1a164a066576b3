/*
 * Reads pixels through DataSourceTransformer from a synthetic source whose colours encode Mercator
 * position, so that a wrongly projected pixel shows up as a wrong colour. Each read passes a
 * target area, a size and a reference: a differing reference goes through a transformer kept on
 * the source, an equal one draws straight into the caller's buffer. The pattern check projects
 * pixel centres on its own and compares them with the colour formula the source draws with. Other
 * tests cover reuse of the block between reads, line padding, cell size, failed reads, object
 * counting and the comparison of reference names.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "datasources/CubeWkt.h"
#include "datasources/rasterized/DataSourceTransformer.h"
#include "datasources/rasterized/DtDataSource.h"
#include "framework/Unknown.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/SpatialReference.h"

using nimbrel::om::Ref;

namespace {

// Turns degree-like cube units into metres; 180 of them make kMercatorEdge.
constexpr double kMetresPerUnit = 111319.49079327357;
constexpr double kMercatorEdge = 20037508.342789244;
constexpr double kSquare = 1000000.0;  // 1000 km

// A failed creation is recorded, but the function still returns, with whatever reference it has.
Ref<ISpatialReference> Code(LONG code) {
  Ref<ISpatialReference> sr;
  EXPECT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(code, sr.put()), S_OK);
  return sr;
}

// The colour of the 1000 km square that holds a Mercator point.
uint32_t SquareColour(double x, double y) {
  // floor, not truncation, keeps the squares on either side of zero apart: x = -1 gives -1, where
  // a cast alone would give 0.
  const int ix = static_cast<int>(std::floor(x / kSquare));
  const int iy = static_cast<int>(std::floor(y / kSquare));
  // Within the Mercator extent the indices run from -21 to 20. Adding 64 makes them 43 to 84, so
  // each fits its own byte without a sign and can be read back from the pixel.
  return 0xFF000000u | (static_cast<uint32_t>(ix + 64) << 8) | static_cast<uint32_t>(iy + 64);
}

// Draws squares of 1000 km in EPSG:3857 (or one colour, in uniform mode).
class SquaresSource : public DtDataSource {
 public:
  SquaresSource(LONG code, double x0, double y0, double x1, double y1) : sr_(Code(code)) {
    nimbrel::om::CreateEnvelope(x0, y0, x1, y1, sr_.get(), extent_.put());
  }
  // Row 0 is the southern line, as y grows with r. The stride counts pixels, not bytes, and may
  // exceed cols.
  bool DrawArea(uint8_t* pixels, uint8_t* flags, bool, int rows, int cols, int stride, double yMin, double yMax,
                double xMin, double xMax) override {
    ++draws;
    lastRows = rows;
    lastCols = cols;
    *flags = 0;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const double x = xMin + (c + 0.5) * (xMax - xMin) / cols;
        const double y = yMin + (r + 0.5) * (yMax - yMin) / rows;
        const uint32_t v = uniform ? 0xFF112233u : SquareColour(x, y);
        // Copied bytewise because `pixels` is a byte pointer with no promise of alignment.
        std::memcpy(pixels + (static_cast<size_t>(r) * stride + c) * 4, &v, 4);
      }
    }
    *flags = uniform ? 1 : 3;
    return true;
  }
  void GetSpatialReferenceSource(ISpatialReference** sr) override { sr_.CopyTo(sr); }
  void GetExtentSource(IEnvelope** e) override { extent_.CopyTo(e); }

  // Selects the single colour and with it the flags value 1 in place of 3, so a test can recognise
  // flags that come from the drawing.
  bool uniform = false;
  int draws = 0, lastRows = 0, lastCols = 0;

 private:
  Ref<ISpatialReference> sr_;
  Ref<IEnvelope> extent_;
};

struct TransformerTest : ::testing::Test {
  // Runs before the first fixture is constructed, so the classes are registered by the time the
  // member initialisers below create their references.
  static void SetUpTestSuite() { nimbrel::om::RegisterObjectModelClasses(); }
  Ref<ISpatialReference> cube = Code(54051);
  Ref<ISpatialReference> geographic = Code(4326);
  Ref<ISpatialReference> mercator = Code(3857);
};

// Checks pixels against the pattern at their projected centres, away from
// square borders (nearest-cell sampling may pick either side there).
int CheckAgainstPattern(const std::vector<uint32_t>& px, int rows, int cols, double yMin, double yMax, double xMin,
                        double xMax, double scale, ISpatialReference* target, ISpatialReference* mercator) {
  // Returned so that callers can demand a minimum; otherwise a run that skipped every pixel would
  // pass.
  int checked = 0;
  for (int i = 0; i < rows; i += 3) {
    for (int j = 0; j + 1 < cols; j += 3) {
      // The pixel's centre and that of its right-hand neighbour, which is why the loop stops one
      // column early. Both are projected in place and their distance gives the local pixel size.
      double xs[2] = {(xMin + (j + 0.5) * (xMax - xMin) / cols) * scale, (xMin + (j + 1.5) * (xMax - xMin) / cols) * scale};
      double ys[2] = {(yMin + (i + 0.5) * (yMax - yMin) / rows) * scale, (yMin + (i + 0.5) * (yMax - yMin) / rows) * scale};
      nimbrel::om::ProjectPoints(target, mercator, 2, xs, ys, nullptr);
      const uint32_t got = px[static_cast<size_t>(i) * cols + j];
      if (!std::isfinite(xs[0]) || !std::isfinite(ys[0]) || std::fabs(ys[0]) > kMercatorEdge) continue;
      // If the neighbour cannot be projected, a whole square is taken as the step. The margin then
      // exceeds the square and the pixel is skipped.
      const double step = std::isfinite(xs[1]) ? std::hypot(xs[1] - xs[0], ys[1] - ys[0]) : kSquare;
      // fmod keeps the sign of its argument, so the second pass brings negatives into range:
      // -300000 becomes 700000, the distance from the square's western border.
      const double fx = std::fmod(std::fmod(xs[0], kSquare) + kSquare, kSquare);
      const double fy = std::fmod(std::fmod(ys[0], kSquare) + kSquare, kSquare);
      const double margin = 2 * step;
      if (fx < margin || fx > kSquare - margin || fy < margin || fy > kSquare - margin) continue;
      // Close to the edge of the Mercator extent the nearest source cell may lie outside it or on
      // its far side, so these pixels are left out too.
      if (std::fabs(ys[0]) > kMercatorEdge - margin || std::fabs(xs[0]) > kMercatorEdge - margin) continue;
      EXPECT_EQ(got, SquareColour(xs[0], ys[0])) << "pixel row " << i << " column " << j;
      ++checked;
    }
  }
  return checked;
}

TEST_F(TransformerTest, ANorthPolarTileIsReadThroughTheWorldCube) {
  SquaresSource source(3857, -kMercatorEdge, -kMercatorEdge, kMercatorEdge, kMercatorEdge);
  const int n = 256;
  std::vector<uint32_t> px(n * n, 0xEEEEEEEEu);
  uint8_t flags = 0;
  ASSERT_TRUE(DataSourceTransformer::Create(&source, reinterpret_cast<uint8_t*>(px.data()), &flags, false, n, n, n,
                                            45, 135, -180, -90, kMetresPerUnit, cube.get()));
  EXPECT_EQ(flags, 3);
  ASSERT_NE(source.transformer, nullptr);
  const int checked = CheckAgainstPattern(px, n, n, 45, 135, -180, -90, kMetresPerUnit, cube.get(), mercator.get());
  // Every third row and column gives 7310 candidates; more than 1500 must survive the border
  // margins.
  EXPECT_GT(checked, 1500);
  // The first line is the southern edge: along face 0's upper edge, whose
  // longitudes run -180 .. -90 at 45 degrees north.
  for (int j = 8; j < n; j += 32) {
    double x = (-180 + (j + 0.5) * 90.0 / n), y = 45.0 + 0.5 * 90.0 / n;
    // The latitude is taken as exactly 45 although the pixel centre lies half a pixel inside the
    // face. Only the eastward index is compared below, and Mercator x does not depend on latitude.
    double mx = x, my = 45.0;
    nimbrel::om::ProjectPoints(geographic.get(), mercator.get(), 1, &mx, &my, nullptr);
    (void)y;
    const uint32_t got = px[j];
    EXPECT_EQ(got >> 24, 0xFFu) << j;
    EXPECT_EQ((got >> 8) & 0xFF, static_cast<uint32_t>(std::floor(mx / kSquare) + 64)) << j;
  }
  // The pole (the face centre) lies beyond Mercator's extent: no data there.
  EXPECT_EQ(px[(n / 2) * n + n / 2], 0u);
}

TEST_F(TransformerTest, AnEqualReferenceDrawsDirectlyWithTheDrawingsFlags) {
  SquaresSource source(4326, -180, -90, 180, 90);
  source.uniform = true;
  std::vector<uint32_t> px(16 * 16);
  uint8_t flags = 0;
  ASSERT_TRUE(DataSourceTransformer::Create(&source, reinterpret_cast<uint8_t*>(px.data()), &flags, false, 16, 16, 16,
                                            -45, 45, 0, 90, 1.0, geographic.get()));
  EXPECT_EQ(flags, 1) << "the drawing's own flags";
  // No transformer was made, and the single draw counted below went directly to the caller's
  // pixels.
  EXPECT_EQ(source.transformer, nullptr);
  EXPECT_EQ(source.draws, 1);
  EXPECT_EQ(px[0], 0xFF112233u);
}

TEST_F(TransformerTest, EqualSizesReuseTheBlockAnotherSizeRemakesIt) {
  SquaresSource source(3857, -kMercatorEdge, -kMercatorEdge, kMercatorEdge, kMercatorEdge);
  std::vector<uint32_t> px(256 * 256);
  uint8_t flags = 0;
  // The area and reference stay fixed, so only the size can cause the block to be remade.
  auto read = [&](int rows, int cols) {
    return DataSourceTransformer::Create(&source, reinterpret_cast<uint8_t*>(px.data()), &flags, false, rows, cols,
                                         cols, -20, 20, -30, 30, 1.0, geographic.get());
  };
  ASSERT_TRUE(read(64, 64));
  DataSourceTransformer* t = source.transformer;
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(read(64, 64));
  EXPECT_EQ(source.transformer, t) << "one transformer per source";
  // Two reads of 64 x 64 have made one block.
  EXPECT_EQ(t->GetBlockMakeCount(), 1);
  const size_t scratch = t->GetScratchCapacity();
  // Fewer pixels than before, 3072 against 4096, yet the block is remade: its shape has to match,
  // not merely its capacity.
  ASSERT_TRUE(read(32, 96));
  EXPECT_EQ(t->GetBlockMakeCount(), 2);
  EXPECT_EQ(t->GetBlockRows(), 32);
  EXPECT_EQ(t->GetBlockCols(), 96);
  ASSERT_TRUE(read(8, 8));
  EXPECT_GE(t->GetScratchCapacity(), scratch) << "the scratch buffer never shrinks";
}

TEST_F(TransformerTest, ANonSquareRequestIsRowsLinesOfColsPixels) {
  SquaresSource source(3857, -kMercatorEdge, -kMercatorEdge, kMercatorEdge, kMercatorEdge);
  // The stride leaves 32 pixels of padding on each line, which must keep their fill value.
  const int rows = 64, cols = 128, stride = 160;
  std::vector<uint32_t> px(static_cast<size_t>(rows) * stride, 0xEEEEEEEEu);
  uint8_t flags = 0;
  ASSERT_TRUE(DataSourceTransformer::Create(&source, reinterpret_cast<uint8_t*>(px.data()), &flags, false, rows, cols,
                                            stride, -5, 5, -10, 10, 1.0, geographic.get()));
  // CheckAgainstPattern indexes with i * cols + j, so the padding has to be removed first.
  std::vector<uint32_t> packed(static_cast<size_t>(rows) * cols);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) packed[static_cast<size_t>(i) * cols + j] = px[static_cast<size_t>(i) * stride + j];
    for (int j = cols; j < stride; ++j) EXPECT_EQ(px[static_cast<size_t>(i) * stride + j], 0xEEEEEEEEu) << "past cols";
  }
  EXPECT_GT(CheckAgainstPattern(packed, rows, cols, -5, 5, -10, 10, 1.0, geographic.get(), mercator.get()), 400);
}

TEST_F(TransformerTest, CellsAreTwoToTheMinusThirtyOfTheShorterSide) {
  SquaresSource source(4326, 0, 0, 2, 1);
  std::vector<uint32_t> px(8 * 8);
  uint8_t flags = 0;
  // The read's result is not examined, as only the cell size set up for it matters here.
  DataSourceTransformer::Create(&source, reinterpret_cast<uint8_t*>(px.data()), &flags, false, 8, 8, 8, -45, 45, 0,
                                90, kMetresPerUnit, cube.get());
  ASSERT_NE(source.transformer, nullptr);
  // The extent is 2 by 1 degrees, so the shorter side is 1 and the cell 2^-30 both ways; the
  // longer side would give 2^-29. A power of two is exact in a double, so equality is a fair test.
  EXPECT_EQ(source.transformer->GetCellX(), std::ldexp(1.0, -30));
  EXPECT_EQ(source.transformer->GetCellY(), std::ldexp(1.0, -30));
}

TEST_F(TransformerTest, FailedReadsWriteNothing) {
  SquaresSource source(3857, -kMercatorEdge, -kMercatorEdge, kMercatorEdge, kMercatorEdge);
  std::vector<uint32_t> px(16 * 16, 0xEEEEEEEEu);
  // Flags and pixels start with recognisable values, so that any write by a failing read can be
  // seen after the loop.
  uint8_t flags = 0x55;
  struct Case {
    int rows, cols;
    double yMin, yMax;
  };
  // A 0-wide block; an area of the target that cannot be projected at all.
  for (const Case& c : {Case{16, 0, -5, 5}, Case{0, 16, -5, 5}, Case{16, 16, 95, 135}}) {
    EXPECT_FALSE(DataSourceTransformer::Create(&source, reinterpret_cast<uint8_t*>(px.data()), &flags, false, c.rows,
                                               c.cols, 16, c.yMin, c.yMax, -10, 10, 1.0, geographic.get()));
  }
  EXPECT_EQ(flags, 0x55);
  for (uint32_t v : px) ASSERT_EQ(v, 0xEEEEEEEEu);
}

TEST_F(TransformerTest, TheTransformerIsACountedObjectWithItsClassName) {
  SquaresSource source(3857, -kMercatorEdge, -kMercatorEdge, kMercatorEdge, kMercatorEdge);
  // Taken after the source and the fixture's references exist, so the difference is the
  // transformer alone.
  const LONG before = velmar::GlobalObjectCount.load();
  auto* t = new DataSourceTransformer(&source);
  EXPECT_EQ(velmar::GlobalObjectCount.load(), before + 1);
  EXPECT_EQ(std::u16string(t->GetClassName()), u"DataSourceTransformer");
  // GetClassID returns 0 yet leaves its output untouched; the preset value makes that visible.
  CLSID id = MakeGuid("11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(t->GetClassID(&id), 0);
  EXPECT_EQ(id, MakeGuid("11111111-1111-1111-1111-111111111111")) << "nothing written";
  IRawPixelReader* reader = nullptr;
  ASSERT_EQ(t->QueryInterface(__uuidof(IRawPixelReader), reinterpret_cast<void**>(&reader)), S_OK);
  // Gives back the reference from QueryInterface. The object must survive this, because it is then
  // deleted directly.
  reader->Release();
  delete t;
  EXPECT_EQ(velmar::GlobalObjectCount.load(), before);
}

TEST_F(TransformerTest, SameNameAsComparesNamesWithoutCase) {
  std::u16string upper = kWorldCubeWktW;
  // Both names are 10 characters long, so the rest of the text is unchanged. If the name were not
  // found, replace would throw and end the test.
  upper.replace(upper.find(u"World_Cube"), 10, u"WORLD_CUBE");
  Ref<ISpatialReference> a, b;
  ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromText(kWorldCubeWktW, a.put()), S_OK);
  ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromText(upper, b.put()), S_OK);
  EXPECT_TRUE(SameNameAs(a.get(), b.get()));
  // A missing reference on either side means not the same, without an error.
  EXPECT_FALSE(SameNameAs(a.get(), nullptr));
  EXPECT_FALSE(SameNameAs(nullptr, b.get()));
  EXPECT_FALSE(SameNameAs(a.get(), geographic.get()));
}

}  // namespace
