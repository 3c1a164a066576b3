// The MGRS grid and the US National Grid: letter tables against GeoConvert,
// traced 100 km lines against PROJ's UTM, labels and neighbourhoods.
#include <GeographicLib/UTMUPS.hpp>
#include <proj.h>

#include <algorithm>
#include <map>
#include <set>

#include "GridTestSupport.h"

namespace {

using grid_test::GeoConvert;
using grid_test::GridFixture;
using grid_test::Label;
using grid_test::Recording;
using namespace mgrs;

const std::string kBands = "CDEFGHJKLMNPQRSTUVWX";

// Zone first and padded to two digits, the way GeoConvert writes it: band U of zone 1 gives "01U".
std::string Cell(char band, int zone) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d%c", zone, band);
  return text;
}

TEST(MgrsTables, BandRowsMatchGeoConvertOnTheCentralMeridian) {
  // For both zone parities, just inside the band's south and north edges
  // (just west of the central meridian, which is zone 32V's edge at 56 N):
  // the first row is the one after the row at the south edge, except where
  // that edge starts a row (band C, the grid's start, and band N, the
  // equator); the last row is the one at the north edge.
  std::vector<std::string> lines;
  for (int zone : {30, 31})
    for (char band : kBands) {
      // Zone 30 is centred on -3 and zone 31 on 3 degrees; the tiny shift moves the point just
      // west of that.
      const double cm = -183.0 + 6.0 * zone - 1e-6;
      char a[64], b[64];
      std::snprintf(a, sizeof a, "%.9f %.9f", BandSouth(band) + 1e-7, cm);
      std::snprintf(b, sizeof b, "%.9f %.9f", BandNorth(band) - 1e-7, cm);
      lines.push_back(a);
      lines.push_back(b);
    }
  const auto out = GeoConvert("-m -p -5", lines);
  ASSERT_EQ(out.size(), lines.size());
  size_t i = 0;
  for (int zone : {30, 31})
    for (char band : kBands) {
      // At this precision the tool prints zone, band, column and row, as in "30UXC", so index 4 is
      // the row letter. The two zones tested both have two digits, which keeps that index fixed.
      const char southRow = out[i][4], northRow = out[i + 1][4];
      i += 2;
      const bool startsRow = band == 'C' || band == 'N';
      // Row letters run from A to V and then start over, so the row after V is A.
      const char expectedFirst = startsRow ? southRow : (southRow == 'V' ? 'A' : NextLetter(southRow));
      EXPECT_EQ(FirstRow(zone, band), expectedFirst) << Cell(band, zone) << " " << out[i - 2];
      EXPECT_EQ(LastRow(zone, band), northRow) << Cell(band, zone) << " " << out[i - 1];
    }
}

struct Mgrs : GridFixture {};

TEST_F(Mgrs, SquareLabelsCarryTheLettersGeoConvertGives) {
  Recording<CMGRSGrid> grid;
  Place(50, 6, 800);
  grid.Draw(camera, nullptr, 5);
  std::vector<std::pair<std::string, Label>> drawn;  // cell, label
  for (auto [band, zone] : std::vector<std::pair<char, int>>{{'U', 32}, {'S', 18}, {'X', 33}, {'C', 60}}) {
    for (auto [b, z] : LabelCells(band, zone)) {
      // Emptied for every cell because a label's text does not say which cell it came from; the
      // pair stored below does.
      grid.labels.clear();
      grid.DrawSquareLabels(b, z, identity, identity, viewport, nullptr);
      for (const Label& l : grid.labels) drawn.push_back({Cell(b, z), l});
    }
  }
  ASSERT_GT(drawn.size(), 500u);
  // GeoConvert in the label's own zone (the irregular zones would give 32V
  // for a 31U square near 4 E); the band letter is the cell's, as a square
  // across a band edge may have its centre in the neighbouring band.
  std::map<int, std::vector<size_t>> byZone;
  // The tool takes its forced zone as an argument, so the labels are grouped to need one run per
  // zone.
  for (size_t i = 0; i < drawn.size(); ++i) byZone[std::stoi(drawn[i].first.substr(0, 2))].push_back(i);
  for (const auto& [zone, indices] : byZone) {
    std::vector<std::string> lines;
    for (size_t i : indices) {
      char text[64];
      std::snprintf(text, sizeof text, "%.9f %.9f", drawn[i].second.latitude, drawn[i].second.longitude);
      lines.push_back(text);
    }
    const auto out = GeoConvert("-m -p -5 -z " + std::to_string(zone), lines);
    ASSERT_EQ(out.size(), indices.size());
    for (size_t k = 0; k < indices.size(); ++k) {
      const auto& [cell, label] = drawn[indices[k]];
      // Drops the band letter from the tool's answer before comparing: "32UMB" becomes "32MB",
      // which must equal the cell's zone "32" followed by the label "MB".
      EXPECT_EQ(out[k].substr(0, 2) + out[k].substr(3), cell.substr(0, 2) + label.text) << cell << " " << lines[k];
    }
  }
}

// PROJ's UTM easting and northing of a position in a zone.
struct Utm {
  PJ_CONTEXT* context = proj_context_create();
  // Transformations are kept by EPSG code, so each zone and hemisphere is set up once however many
  // vertices are checked. They are destroyed before the context they belong to.
  std::map<int, PJ*> zones;
  ~Utm() {
    for (auto& [z, pj] : zones) proj_destroy(pj);
    proj_context_destroy(context);
  }
  PJ_COORD Forward(int zone, bool north, double lon, double lat) {
    // EPSG numbers the WGS 84 UTM zones 32601 to 32660 in the north and 32701 to 32760 in the
    // south, so zone 30 north is 32630.
    const int code = (north ? 32600 : 32700) + zone;
    // A reference into the map: a code not seen before gets a null entry, which the block below
    // fills in place.
    PJ*& pj = zones[code];
    if (pj == nullptr) {
      PJ* raw = proj_create_crs_to_crs(context, "EPSG:4326", ("EPSG:" + std::to_string(code)).c_str(), nullptr);
      // EPSG:4326 puts latitude first; the normalized transformation takes longitude first, as the
      // call below passes it. It is a new object, so the raw one is destroyed separately.
      pj = proj_normalize_for_visualization(context, raw);
      proj_destroy(raw);
    }
    return proj_trans(pj, PJ_FWD, proj_coord(lon, lat, 0, 0));
  }
};

// Distance in metres to the nearest multiple of 100 km, from either side: 499999.2 gives 0.8 and
// 300001.5 gives 1.5.
double ToGrid(double v) { return std::fabs(v / 100000.0 - std::round(v / 100000.0)) * 100000.0; }

TEST_F(Mgrs, TracedColumnLinesFollowTheHundredKilometreEastings) {
  Utm utm;
  size_t interior = 0;
  std::vector<std::pair<char, int>> cells;
  for (char band : kBands) cells.push_back({band, 30});
  // The cells whose limits depart from the regular six degrees: 31V is narrowed in favour of 32V,
  // and band X uses only the odd zones from 31 to 37.
  for (auto cell : std::vector<std::pair<char, int>>{{'V', 31}, {'V', 32}, {'X', 31}, {'X', 33}, {'X', 35}, {'X', 37}})
    cells.push_back(cell);
  for (auto [band, zone] : cells) {
    // The northern bands start at N, so M is the last one traced by the southern routine.
    const auto strips = band > 'M' ? TraceBandLinesNorth(band, zone) : TraceBandLinesSouth(band, zone);
    ASSERT_FALSE(strips.empty()) << Cell(band, zone);
    const double W = ZoneWest(band, zone), E = ZoneEast(band, zone), S = BandSouth(band), N = BandNorth(band);
    for (const LineStrip& strip : strips) {
      for (const LineVertex& v : strip.vertices) {
        if (v.onEdge) {
          // The comparison is exact on purpose: a vertex marked as on the edge must carry the
          // limit's own value, not one close to it.
          const bool onEdge = v.longitude == W || v.longitude == E || v.latitude == S || v.latitude == N;
          EXPECT_TRUE(onEdge) << Cell(band, zone) << " " << v.longitude << " " << v.latitude;
          continue;
        }
        EXPECT_TRUE(strip.column);
        EXPECT_GT(v.longitude, W);
        EXPECT_LT(v.longitude, E);
        // The southern false northing of 10,000,000 m is itself a multiple of 100 km, so the
        // distance to the grid reads the same in both hemispheres.
        const PJ_COORD p = utm.Forward(zone, v.latitude >= 0, v.longitude, v.latitude);
        EXPECT_LT(ToGrid(p.enu.e), 2.0) << Cell(band, zone) << " " << v.longitude << " " << v.latitude;
        // Easting and northing must both be close to a multiple, so the inner vertices of a column
        // line lie where it crosses the 100 km rows.
        EXPECT_LT(ToGrid(p.enu.n), 2.0) << Cell(band, zone) << " " << v.longitude << " " << v.latitude;
        ++interior;
      }
    }
  }
  // Makes sure the checks above ran on many inner vertices and did not pass because every vertex
  // was an edge one.
  EXPECT_GT(interior, 1000u);
}

TEST_F(Mgrs, RefusedCornersLieOutsideTheirZone) {
  // Every corner text of zones 30 and 31; GeographicLib refuses a square
  // outside its band: each refused one, placed through UTM without the band
  // check, lies outside its zone, where the tracing draws nothing.
  int texts = 0, refused = 0;
  for (int zone : {30, 31}) {
    const char first = FirstColumnOfSet(zone);
    for (char band : kBands) {
      for (char c = first; c <= LastColumnOfSet(zone); c = NextLetter(c)) {
        // Column letters repeat in sets of eight, and the position in the set gives the easting in
        // 100 km: S is at index 16, so it is column 1, or 100000 m.
        const int column = 1 + int(std::string("ABCDEFGHJKLMNPQRSTUVWXYZ").find(c)) % 8;
        for (char r : BandRows(zone, band)) {
          ++texts;
          double lon = 0, lat = 0;
          if (SquareCorner(zone, band, c, r, &lon, &lat)) continue;
          ++refused;
          // The row's northing nearest the band's middle.
          int row = int(std::string("ABCDEFGHJKLMNPQRSTUV").find(r));
          // In even zones the row letters are shifted by five, with F at the equator: F has index
          // 5, and (5 + 15) % 20 is 0, while A becomes row 15.
          if (zone % 2 == 0) row = (row + 15) % 20;
          const bool north = band >= 'N';
          double y = 0, x = 0, mid = 0;
          int z = 0;
          bool n = false;
          // Only the northing, mid, is used from this call; the last argument forces the zone.
          GeographicLib::UTMUPS::Forward((BandSouth(band) + BandNorth(band)) / 2, -183.0 + 6 * zone, z, n, x, mid,
                                         zone);
          // Row letters repeat every 2,000,000 m, so the row is raised until it lies within
          // 1,000,000 m of the band's middle. With row 3 and a middle of 5,500,000, y goes from
          // 300,000 through 2,300,000 and 4,300,000 to 6,300,000. The southern false northing is a
          // multiple of the same period, so this holds there too.
          y = row * 100000.0;
          while (y < mid - 1000000.0) y += 2000000.0;
          double la = 0, lo = 0;
          GeographicLib::UTMUPS::Reverse(zone, north, column * 100000.0, y, la, lo);
          EXPECT_TRUE(lo <= ZoneWest(band, zone) || lo >= ZoneEast(band, zone))
              << Cell(band, zone) << c << r << " at " << lo << " " << la;
        }
      }
    }
  }
  // The exact totals pin down the letter tables: a row or column gained or lost changes them even
  // if the refused corners still lie outside.
  EXPECT_EQ(texts, 2928);
  EXPECT_EQ(refused, 12);
}

TEST(MgrsTables, NeighbourhoodsOfTheAnchorCell) {
  struct Case {
    char band;
    int zone;
    std::vector<std::string> cells;
  };
  // The order counts, with the anchor cell first. Zones wrap between 60 and 1, band X has nothing
  // to its north and band C nothing to its south. 33X has 31X and 35X beside it because 32X and
  // 34X do not exist, and the nonexistent 32X yields only itself.
  const Case cases[] = {
      {'X', 33, {"33X", "31X", "35X", "32W", "33W", "34W"}},
      {'W', 32, {"32W", "33W", "31W", "32V", "33V", "31V", "31X", "33X"}},
      {'U', 1, {"01U", "02U", "60U", "01V", "02V", "60V", "01T", "02T", "60T"}},
      {'U', 60, {"60U", "01U", "59U", "60V", "01V", "59V", "60T", "01T", "59T"}},
      {'X', 20, {"20X", "21X", "19X", "20W", "21W", "19W"}},
      {'C', 20, {"20C", "21C", "19C", "20D", "21D", "19D"}},
      {'X', 32, {"32X"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (auto [b, z] : LabelCells(c.band, c.zone)) got.push_back(Cell(b, z));
    EXPECT_EQ(got, c.cells) << Cell(c.band, c.zone);
  }
}

TEST_F(Mgrs, ZoneAndSquareLabelsAroundTheTarget) {
  Recording<CMGRSGrid> grid;
  // By the regular six degrees, 5 E would be zone 31, but 32V begins at 3 E. The label centres
  // follow those limits: 31V from 0 to 3 gives 1.5, and 32V from 3 to 12 gives 7.5.
  Place(60, 5, 800);  // 32V
  grid.Draw(camera, nullptr, 5);
  auto labels = Labels(grid);
  auto find = [&](const std::string& text) {
    return std::find_if(labels.begin(), labels.end(), [&](const Label& l) { return l.text == text; });
  };
  ASSERT_NE(find("31V"), labels.end());
  ASSERT_NE(find("32V"), labels.end());
  EXPECT_NEAR(find("31V")->longitude, 1.5, 1e-9);
  EXPECT_NEAR(find("32V")->longitude, 7.5, 1e-9);
  EXPECT_NEAR(find("32V")->latitude, 60, 1e-9);
  const size_t withSquares = labels.size();
  EXPECT_GT(withSquares, 9u);
  // While navigating the zone labels stay, without squares.
  labels = Labels(grid, true);
  // One label per neighbouring cell and nothing else, which is how the square labels are shown to
  // be gone.
  EXPECT_EQ(labels.size(), LabelCells('V', 32).size());
  // At exactly 1,000,000 m the squares are hidden, just below they show.
  Place(60, 5, 1000);
  EXPECT_EQ(Labels(grid).size(), LabelCells('V', 32).size());
  Place(60, 5, 999.999);
  EXPECT_EQ(Labels(grid).size(), withSquares);
}

TEST_F(Mgrs, SquaresCentredOnAZoneLimitGetNoLabel) {
  Recording<CMGRSGrid> grid;
  Place(50, 6, 800);
  grid.Draw(camera, nullptr, 5);
  for (auto [band, zone] : LabelCells('U', 32)) {
    grid.labels.clear();
    grid.DrawSquareLabels(band, zone, identity, identity, viewport, nullptr);
    for (const Label& l : grid.labels) {
      // The margin makes a label that sits exactly on the limit fail, not just one beyond it.
      EXPECT_GT(l.longitude, ZoneWest(band, zone) + 1e-9) << Cell(band, zone) << l.text;
      EXPECT_LT(l.longitude, ZoneEast(band, zone) - 1e-9) << Cell(band, zone) << l.text;
    }
  }
}

TEST_F(Mgrs, AnchorsWithoutACellGiveNoLabels) {
  Recording<CMGRSGrid> grid;
  struct Case {
    double latitude, longitude;
  };
  // MGRS bands end at 84 N and 80 S, so the first two positions have no cell; the others have a
  // NaN in one coordinate each.
  for (const Case& c : {Case{89, 0}, Case{-85, 10}, Case{std::nan(""), 0}, Case{0, std::nan("")}}) {
    Place(c.latitude, c.longitude, 800);
    grid.Draw(camera, nullptr, 5);
    EXPECT_TRUE(Labels(grid).empty()) << c.latitude << " " << c.longitude;
  }
}

TEST_F(Mgrs, UsGridLabelsOnlyItsCells) {
  struct Case {
    double latitude, longitude;
    std::set<std::string> zones;
  };
  // The first anchor has all nine cells of its neighbourhood, the second lacks 10R and 10Q, and
  // the third lies in Europe, where no cell belongs to the US grid.
  const Case cases[] = {
      {36, -81, {"17S", "18S", "16S", "17T", "18T", "16T", "17R", "18R", "16R"}},
      {28, -117, {"11R", "12R", "11S", "12S", "10S", "11Q", "12Q"}},
      {50, 9, {}},
  };
  for (const Case& c : cases) {
    Recording<CUSNGGrid> grid;
    // Above the 1,000 km limit only zone labels are drawn, so the recorded texts can be compared
    // directly with cell names.
    Place(c.latitude, c.longitude, 1200);  // no squares
    grid.Draw(camera, nullptr, 6);
    std::set<std::string> got;
    for (const Label& l : Labels(grid)) got.insert(l.text);
    EXPECT_EQ(got, c.zones) << c.latitude << " " << c.longitude;
  }
  // Hides the function of the same name for the rest of this test, so the messages below print
  // band and zone themselves.
  struct Cell {
    char band;
    int zone;
    bool in;
  };
  // The covered zones differ from band to band, so these pairs probe the edges: zone 12 is in and
  // 13 out for band P, zone 22 in and 23 out for band T.
  for (const Cell& c : {Cell{'P', 12, true}, Cell{'P', 13, false}, Cell{'T', 22, true}, Cell{'T', 23, false},
                        Cell{'N', 15, false}, Cell{'X', 5, false}, Cell{'W', 1, true}, Cell{'Q', 1, false}}) {
    EXPECT_EQ(IsUsngCell(c.band, c.zone), c.in) << c.band << c.zone;
  }
  for (char band : kBands)
    for (int zone = 23; zone <= 60; ++zone) EXPECT_FALSE(IsUsngCell(band, zone));
}

TEST_F(Mgrs, ListsAreBuiltOnceAndRebuiltAfterRelease) {
  CMGRSGrid grid;
  CUSNGGrid us;
  grid.ReleaseLists();  // before any draw
  Place(50, 6, 800);
  grid.Draw(camera, nullptr, 5);
  us.Draw(camera, nullptr, 6);
  ASSERT_NE(grid.cellList, 0u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(grid.bandLists[i], grid.bandLists[0] + i);
  EXPECT_EQ(glIsList(grid.specialZonesList), GL_TRUE);
  // The US grid never builds the list for the irregular zones, so its name stays 0 even after a
  // draw.
  EXPECT_EQ(us.specialZonesList, 0u);
  grid.ReleaseLists();
  EXPECT_EQ(grid.cellList, 0u);
  // The released names are zero, so this draw has to compile everything again; the checks below
  // ask OpenGL itself whether the new names are lists.
  grid.Draw(camera, nullptr, 5);
  EXPECT_EQ(glIsList(grid.cellList), GL_TRUE);
  EXPECT_EQ(glIsList(grid.squareList), GL_TRUE);
}

}  // namespace
