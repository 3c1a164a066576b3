// Elevation samples: the stored encoding, edge stitching across faces and
// child downsampling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "jobs/ElevationSamples.h"
#include "platform/orbicon/CubeFaces.h"

using nimbrel::jobs::EdgeStitch;

namespace {

TEST(ElevationSamples, EncodingTable) {
  struct Case {
    int32_t in;
    uint16_t out16;
    uint32_t out32;
  };
  const Case cases[] = {{3, 7, 7}, {-3, 0xFFFD, 0xFFFFFFFDu}, {0, 1, 1}, {100, 201, 201}};
  for (const Case& c : cases) {
    // One non-encoded sample (2) makes the tile be encoded.
    std::vector<int16_t> s16(9, 2);
    s16[4] = static_cast<int16_t>(c.in);
    s16[0] = static_cast<int16_t>(0x8080);
    nimbrel::jobs::EncodeElevationSamples(s16.data(), 3, 2);
    EXPECT_EQ(static_cast<uint16_t>(s16[4]), c.out16) << c.in;
    EXPECT_EQ(s16[0], 0);
    std::vector<int32_t> s32(9, 2);
    s32[4] = c.in;
    s32[0] = static_cast<int32_t>(0x80808080u);
    nimbrel::jobs::EncodeElevationSamples(s32.data(), 3, 4);
    EXPECT_EQ(static_cast<uint32_t>(s32[4]), c.out32) << c.in;
    EXPECT_EQ(s32[0], 0);
  }
  // Already encoded (0 or odd): left alone.
  std::vector<int16_t> done = {0, 7, 1, 3, 0, 5, 9, 0, 11};
  auto copy = done;
  nimbrel::jobs::EncodeElevationSamples(done.data(), 3, 2);
  EXPECT_EQ(done, copy);
}

TEST(ElevationSamples, IsolatedSamplesGoAboveSevenNoData) {
  // 5 x 5: the centre's neighbours are no-data (so 0 once encoded) up to
  // the count; any other sample encodes to an odd value. Only with all 8
  // no-data is the centre isolated, and then more than 7 were no-data.
  for (const int noData : {7, 8}) {
    const int n = 5;
    std::vector<int16_t> s(n * n, 0);
    int placed = 0;
    const int ring[] = {6, 7, 8, 11, 13, 16, 17, 18};
    for (int i : ring) {
      if (placed < noData) {
        s[i] = static_cast<int16_t>(0x8080);
        ++placed;
      }
    }
    s[12] = 4;  // centre
    nimbrel::jobs::EncodeElevationSamples(s.data(), n, 2);
    if (noData == 8) {
      EXPECT_EQ(s[12], 0) << "cleared with 8 no-data samples";
    } else {
      EXPECT_EQ(s[12], 9) << "kept with 7";
    }
  }
}

TEST(ElevationSamples, CopyModesAndDownsampling) {
  const int n = 3;
  std::vector<int32_t> src(n * n);
  std::iota(src.begin(), src.end(), 10);  // rows 10 11 12 / 13 14 15 / 16 17 18
  struct Case {
    int mode, d, s;
    std::vector<int32_t> line;  // the target line after the copy
    bool column;
  };
  const Case cases[] = {
      {1, 0, 2, {18, 17, 16}, false},
      {2, 2, 0, {10, 13, 16}, false},
      {3, 1, 2, {18, 15, 12}, false},
      {4, 2, 0, {10, 13, 16}, true},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> t(n * n, 0);
    nimbrel::jobs::CopyEdgeLine(t.data(), src.data(), n, 4, c.d, c.s, c.mode);
    std::vector<int32_t> line;
    for (int k = 0; k < n; ++k) line.push_back(c.column ? t[k * n + c.d] : t[c.d * n + k]);
    EXPECT_EQ(line, c.line) << "mode " << c.mode;
  }
  // Downsampling: n = 5, h = 2; quadrant (1, 0) takes every second sample.
  const int m = 5;
  std::vector<int16_t> child(m * m), target(m * m, -1);
  std::iota(child.begin(), child.end(), 0);
  nimbrel::jobs::DownsampleChildTile(target.data(), child.data(), m, 1, 0, 2);
  for (int i = 0; i <= 2; ++i)
    for (int j = 0; j <= 2; ++j) EXPECT_EQ(target[(2 + i) * m + j], child[2 * i * m + 2 * j]);
  EXPECT_EQ(target[0], -1);  // other quadrants untouched
  EXPECT_EQ(target[2 * m + 3], -1);
}

// Where sample k of a tile's line lies on the globe.
struct Line {
  bool row;
  int index;
};
void SamplePoint(int face, int level, int64_t row, int64_t column, int n, int r, int c, double& lon, double& lat) {
  const double span = 90.0 / std::ldexp(1.0, level);
  const orbicon::FaceOrigin o = orbicon::kFaceOrigins[face];
  const double x = o.x0 + (static_cast<double>(column) + static_cast<double>(c) / (n - 1)) * span;
  const double y = o.y0 + (static_cast<double>(row) + static_cast<double>(r) / (n - 1)) * span;
  orbicon::FrameToGeographic(face, x, y, lon, lat);
}

bool SamePoint(double lon1, double lat1, double lon2, double lat2) {
  if (std::fabs(lat1 - lat2) > 1e-9) return false;
  if (std::fabs(std::fabs(lat1) - 90.0) < 1e-9) return true;  // a pole
  const double d = std::fmod(std::fabs(lon1 - lon2), 360.0);
  return d < 1e-9 || std::fabs(d - 360.0) < 1e-9;
}

TEST(ElevationSamples, StitchingTableRowsAndTheirGeometry) {
  const int level = 1, n = 5;
  const int64_t last = 1;
  struct Case {
    int face;
    int64_t row, column;
    std::vector<EdgeStitch> expected;
  };
  const Case cases[] = {
      {0, 0, 1, {{5, 1, 0, 0, 0, 2}}},
      {0, 1, 1, {{1, 1, 0, 4, 0, 4}}},
      {0, 1, 0, {}},  // the east edge only for the corner tile
      {1, 1, 0, {{4, 0, 1, 4, 4, 2}}},
      {2, 1, 0, {{4, 1, 1, 4, 4, 1}}},
      {2, 0, 0, {{5, 1, 1, 0, 4, 3}}},
      {3, 1, 0, {{4, 1, 0, 4, 0, 3}}},
      {3, 0, 1, {{5, 0, 0, 0, 0, 1}, {0, 0, 0, 4, 0, 4}}},
      {4, 0, 0, {}},
      {5, 1, 1, {}},
  };
  for (const Case& c : cases) {
    const auto got = nimbrel::jobs::EdgeStitchesOf(c.face, c.row, c.column, last, n);
    ASSERT_EQ(got.size(), c.expected.size()) << c.face;
    for (size_t i = 0; i < got.size(); ++i) {
      const EdgeStitch& g = got[i];
      const EdgeStitch& e = c.expected[i];
      EXPECT_EQ(std::vector<int64_t>({g.neighbourFace, g.neighbourRow, g.neighbourColumn, g.targetLine, g.sourceLine, g.mode}),
                std::vector<int64_t>({e.neighbourFace, e.neighbourRow, e.neighbourColumn, e.targetLine, e.sourceLine, e.mode}))
          << "face " << c.face << " row " << c.row << " column " << c.column;
    }
  }

  // The geometric check: for each table row, whether the target line and the
  // neighbour's source line name the same points in the same order.
  std::vector<std::string> mismatched;
  const struct {
    int face;
    int64_t row, column;
  } tiles[] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {1, 1, 0}, {1, 1, 1}, {2, 1, 0}, {2, 1, 1}, {2, 0, 0},
               {2, 0, 1}, {3, 1, 0}, {3, 1, 1}, {3, 0, 0}, {3, 0, 1}, {3, 1, 1}};
  for (const auto& t : tiles) {
    for (const EdgeStitch& s : nimbrel::jobs::EdgeStitchesOf(t.face, t.row, t.column, last, n)) {
      bool same = true;
      for (int k = 0; k < n && same; ++k) {
        int tr = 0, tc = 0, sr = 0, sc = 0;
        switch (s.mode) {
          case 1: tr = s.targetLine; tc = k; sr = s.sourceLine; sc = n - 1 - k; break;
          case 2: tr = s.targetLine; tc = k; sr = k; sc = s.sourceLine; break;
          case 3: tr = s.targetLine; tc = k; sr = n - 1 - k; sc = s.sourceLine; break;
          case 4: tr = k; tc = s.targetLine; sr = k; sc = s.sourceLine; break;
        }
        double lon1, lat1, lon2, lat2;
        SamplePoint(t.face, level, t.row, t.column, n, tr, tc, lon1, lat1);
        SamplePoint(s.neighbourFace, level, s.neighbourRow, s.neighbourColumn, n, sr, sc, lon2, lat2);
        same = SamePoint(lon1, lat1, lon2, lat2);
      }
      if (!same)
        mismatched.push_back("face " + std::to_string(t.face) + " row " + std::to_string(t.row) + " column " +
                             std::to_string(t.column) + " from face " + std::to_string(s.neighbourFace) + " mode " +
                             std::to_string(s.mode));
    }
  }
  std::string list;
  for (const auto& m : mismatched) list += m + "\n";
  EXPECT_TRUE(mismatched.empty()) << list;
}

}  // namespace

#include "jobs/BlockTileList.h"

namespace {

TEST(BlockTileList, BlocksOfTilesAndBufferSizes) {
  using nimbrel::jobs::BlockTile;
  auto flat = [](const std::vector<BlockTile>& list) {
    std::vector<int64_t> out;
    for (const BlockTile& t : list) {
      out.push_back(t.row);
      out.push_back(t.column);
    }
    return out;
  };
  // Tile size 512 at file level 10: the 2 x 2 block, the requested tile last.
  EXPECT_EQ(flat(nimbrel::jobs::BlockTileList(5, 6, 10, 512, 1024, true)),
            (std::vector<int64_t>{4, 6, 4, 7, 5, 7, 5, 6}));
  // At file level 9 (2^9 below 1024), without a block, or with tiles too
  // small for 16 slots: the requested tile alone.
  for (const auto& [level, size, block] : std::vector<std::tuple<int, int, bool>>{
           {9, 512, true}, {10, 512, false}, {12, 128, true}, {12, 1024, true}}) {
    EXPECT_EQ(flat(nimbrel::jobs::BlockTileList(5, 6, level, size, 1024, block)), (std::vector<int64_t>{5, 6}))
        << level << " " << size;
  }
  EXPECT_EQ(nimbrel::jobs::BlockTileList(0, 0, 12, 256, 1024, true).size(), 16u);
  EXPECT_EQ(nimbrel::jobs::SampleBufferBytes(257, 4), 0x100000u);
  EXPECT_EQ(nimbrel::jobs::SampleBufferBytes(513, 4), 513u * 513u * 4u);
  EXPECT_EQ(nimbrel::jobs::SampleBufferBytes(1024, 4), 0x400000u);
}

}  // namespace
