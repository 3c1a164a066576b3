/*
 * Computes where the lines and labels of the military grid fall on the globe and draws them
 * through OpenGL display lists. The functions in namespace mgrs work on letters and degrees alone:
 * band and zone limits, letter sequences, and Trace, which turns converted square corners into
 * strips clipped to one cell. CMGRSGrid compiles these strips for zone 30 and replays them turned
 * about the globe's axis, with the irregular cells compiled on their own. Labels are not compiled:
 * DrawLabels picks an anchor cell from the target and labels it and its neighbours. CUSNGGrid runs
 * the same paths through a cell filter.
 */
#include "overlays/MgrsGrid.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/MgrsNotation.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/opengl/GL.h"
#include "platform/windows/Utf.h"

namespace mgrs {

namespace {
constexpr const char* kBands = "CDEFGHJKLMNPQRSTUVWX";
// One entry per band: first and last row letter for odd zones, then first and last for even zones.
// Band C runs from M to A in odd zones and from S to F in even ones.
constexpr const char* kRowTable[20][4] = {
    {"M", "A", "S", "F"}, {"B", "K", "G", "Q"}, {"L", "T", "R", "C"}, {"U", "G", "D", "M"}, {"H", "R", "N", "A"},
    {"S", "E", "B", "K"}, {"F", "P", "L", "U"}, {"Q", "C", "V", "H"}, {"D", "M", "J", "S"}, {"N", "V", "T", "E"},
    {"A", "J", "F", "P"}, {"K", "T", "Q", "C"}, {"U", "G", "D", "M"}, {"H", "R", "N", "A"}, {"S", "E", "B", "K"},
    {"F", "P", "L", "U"}, {"Q", "C", "V", "H"}, {"D", "L", "J", "R"}, {"M", "V", "S", "E"}, {"A", "P", "F", "U"}};
int BandPosition(char band) {
  for (int i = 0; kBands[i] != 0; ++i)
    if (kBands[i] == band) return i;
  return -1;
}
bool Between(char c, const char* set) {
  for (; *set != 0; ++set)
    if (*set == c) return true;
  return false;
}
}  // namespace

bool IsBand(char band) { return BandPosition(band) >= 0; }
// Each band is 8 degrees high from -80 upwards: N is at position 10, giving -80 + 80 = 0, the
// equator. A letter that is no band also gives 0, so callers test IsBand first.
double BandSouth(char band) {
  const int i = BandPosition(band);
  return i < 0 ? 0.0 : -80.0 + 8.0 * i;
}
// X is 12 degrees high and ends at 84; the others are 8 degrees high.
double BandNorth(char band) { return BandSouth(band) + (band == 'X' ? 12.0 : 8.0); }
// An unknown letter gives 0, the same index as band C.
int BandIndex(char band) { return std::max(BandPosition(band), 0); }

// Regular zones are 6 degrees wide, zone 31 starting at 0. V32 is widened westwards to 3 at the
// cost of V31, and in band X the zones 31 to 37 are merged into four wide cells. The even zones
// 32, 34 and 36 of band X answer with the limits of the odd zone before them, so drawing such a
// cell repeats that outline.
double ZoneWest(char band, int zone) {
  if (band == 'V' && zone == 32) return 3;
  if (band == 'X') {
    if (zone == 31 || zone == 32) return 0;
    if (zone == 33 || zone == 34) return 9;
    if (zone == 35 || zone == 36) return 21;
    if (zone == 37) return 33;
  }
  return -180.0 + 6.0 * (zone - 1);
}
// Must agree with ZoneWest, so that neighbouring cells share an edge: V31 ends at 3 where V32
// begins, and X31 ends at 9 where X33 begins.
double ZoneEast(char band, int zone) {
  if (band == 'V' && zone == 31) return 3;
  if (band == 'V' && zone == 32) return 12;
  if (band == 'X') {
    if (zone == 31 || zone == 32) return 9;
    if (zone == 33 || zone == 34) return 21;
    if (zone == 35 || zone == 36) return 33;
    if (zone == 37) return 42;
  }
  return -180.0 + 6.0 * zone;
}

// Column letters repeat every three zones: A to H, J to R, S to Z. Zone 31 has remainder 1 and
// starts at A. A zone out of range gives Z here and in LastColumnOfSet.
char FirstColumnOfSet(int zone) {
  if (zone < 1 || zone > 60) return 'Z';
  return zone % 3 == 1 ? 'A' : (zone % 3 == 2 ? 'J' : 'S');
}
char LastColumnOfSet(int zone) {
  if (zone < 1 || zone > 60) return 'Z';
  return zone % 3 == 1 ? 'H' : (zone % 3 == 2 ? 'R' : 'Z');
}
// Cells narrow towards the poles, so fewer columns of the set lie inside them. Zone 31 in band U
// skips two letters and starts at C; V32 is wider to the west and skips only one, starting at K.
char FirstLabelColumn(int zone, char band) {
  int k = Between(band, "CDEVWX") ? 3 : (Between(band, "FGHJRSTU") ? 2 : 1);
  if (band == 'V' && zone == 32) k = 1;
  return static_cast<char>(FirstColumnOfSet(zone) + k);
}
// The corner column that closes the last labelled square. DrawSquareLabels stops before it, while
// the row lines in Trace go up to and including it. For zone 31 in band U it is H - 1 = G, so the
// squares C to F get labels.
char LabelColumnBound(int zone, char band) {
  int m = Between(band, "CDEVWX") ? 2 : (Between(band, "FGHJRSTU") ? 1 : 0);
  if (band == 'V' && zone == 31) m = 3;
  return static_cast<char>(LastColumnOfSet(zone) - m);
}
char FirstRow(int zone, char band) {
  const int i = BandPosition(band);
  return i < 0 ? 'I' : kRowTable[i][zone % 2 == 0 ? 2 : 0][0];
}
char LastRow(int zone, char band) {
  const int i = BandPosition(band);
  return i < 0 ? 'I' : kRowTable[i][zone % 2 == 0 ? 3 : 1][0];
}

// There is no wrap: Z gives the character after it, which ends the column loops, and X gives Y,
// which LabelCells tests for.
char NextLetter(char c) {
  ++c;
  if (c == 'I' || c == 'O') ++c;
  return c;
}
char PreviousLetter(char c) {
  --c;
  if (c == 'I' || c == 'O') --c;
  return c;
}

// Row letters run in a cycle of twenty from A to V. Band C in an odd zone gives M N P Q R S T U V
// A.
std::vector<char> BandRows(int zone, char band) {
  std::vector<char> rows;
  const char first = FirstRow(zone, band), last = LastRow(zone, band);
  if (first == 'I') return rows;
  // The limit of 20 is one full cycle, so the loop ends even if the last letter were never met.
  for (char r = first; rows.size() < 20; r = (r == 'V') ? 'A' : NextLetter(r)) {
    rows.push_back(r);
    // Tested after the push, so the last row is included, and a band ending in V stops before the
    // wrap to A.
    if (r == last) break;
  }
  return rows;
}

std::vector<std::pair<char, int>> LabelCells(char B, int Z) {
  std::vector<std::pair<char, int>> cells;
  // Zones close around the globe: west of 1 lies 60, and east of 60 lies 1.
  const int ZW = Z - 1 < 1 ? 60 : Z - 1, ZE = Z + 1 > 60 ? 1 : Z + 1;
  const char BN = NextLetter(B), BS = PreviousLetter(B);
  // The neighbours of the wide X cells are the odd zones two apart, except at the ends, where the
  // regular X30 and X38 adjoin. Below each lie three cells of band W.
  if (B == 'X' && Z >= 31 && Z <= 37) {
    cells.push_back({'X', Z});
    switch (Z) {
      case 31: cells.insert(cells.end(), {{'X', 30}, {'X', 33}, {'W', 30}, {'W', 31}, {'W', 32}}); break;
      case 33: cells.insert(cells.end(), {{'X', 31}, {'X', 35}, {'W', 32}, {'W', 33}, {'W', 34}}); break;
      case 35: cells.insert(cells.end(), {{'X', 33}, {'X', 37}, {'W', 34}, {'W', 35}, {'W', 36}}); break;
      case 37: cells.insert(cells.end(), {{'X', 35}, {'X', 38}, {'W', 36}, {'W', 37}, {'W', 38}}); break;
      default: break;
    }
  } else if (B == 'W' && Z >= 31 && Z <= 37) {
    // Band W itself is regular, but the cells above it are not: W32 spans 6 to 12 and so touches
    // both X31 (0 to 9) and X33 (9 to 21), while W33 lies wholly under X33.
    cells.insert(cells.end(), {{'W', Z}, {'W', ZE}, {'W', ZW}, {'V', Z}, {'V', ZE}, {'V', ZW}});
    switch (Z) {
      case 31: cells.insert(cells.end(), {{'X', 30}, {'X', 31}}); break;
      case 32: cells.insert(cells.end(), {{'X', 31}, {'X', 33}}); break;
      case 33: cells.push_back({'X', 33}); break;
      case 34: cells.insert(cells.end(), {{'X', 33}, {'X', 35}}); break;
      case 35: cells.push_back({'X', 35}); break;
      case 36: cells.insert(cells.end(), {{'X', 35}, {'X', 37}}); break;
      case 37: cells.insert(cells.end(), {{'X', 37}, {'X', 38}}); break;
      default: break;
    }
  } else {
    cells.insert(cells.end(), {{B, Z}, {B, ZE}, {B, ZW}});
    // NextLetter('X') is Y and PreviousLetter('C') is B, so the outermost bands get no cells
    // beyond the grid.
    if (BN <= 'X') cells.insert(cells.end(), {{BN, Z}, {BN, ZE}, {BN, ZW}});
    if (BS >= 'C') cells.insert(cells.end(), {{BS, Z}, {BS, ZE}, {BS, ZW}});
  }
  return cells;
}

namespace {

// The conversion hands back latitude before longitude, the reverse of this function's own order.
bool Convert(const char* text, double* lon, double* lat) {
  const std::u16string wide = nimbrel::win::Utf8ToUtf16(text);
  return SUCCEEDED(MgrsTextToPoint(nullptr, wide.c_str(), nullptr, lat, lon));
}

// The tracing of one cell; `north` walks the rows up from the south edge.
std::vector<LineStrip> Trace(char band, int zone, bool north) {
  std::vector<LineStrip> strips;
  const double W = ZoneWest(band, zone), E = ZoneEast(band, zone), S = BandSouth(band), N = BandNorth(band);
  std::vector<char> rows = BandRows(zone, band);
  // Both forms walk away from the equator, north from the south edge and south from the north
  // edge. Cells narrow in that direction, so a column line may leave the cell on the way but does
  // not come back in, and the loop below can stop at the first exit.
  if (!north) rows.assign(rows.rbegin(), rows.rend());
  const char BS = PreviousLetter(band), BN = NextLetter(band);
  const bool hasBelow = band != 'C', hasAbove = band != 'X';

  // Column lines cover the whole letter set of the zone, not just the labelled columns, because
  // outer columns can still cross the wide end of the cell.
  for (char c = FirstColumnOfSet(zone); c <= LastColumnOfSet(zone); c = NextLetter(c)) {
    LineStrip strip;
    auto emit = [&](double lon, double lat, bool edge) { strip.vertices.push_back({lon, lat, edge}); };
    // Entry on the edge the walk starts from, between the neighbour band's
    // outer row and this band's first row.
    if (north ? hasBelow : hasAbove) {
      double lon1, lat1, lon2, lat2;
      const char nb = north ? BS : BN;
      const char r1 = north ? LastRow(zone, nb) : FirstRow(zone, nb);
      const char r2 = north ? FirstRow(zone, band) : LastRow(zone, band);
      // The first corner of this band seldom lies on the band edge, so the crossing is
      // interpolated between the neighbour's last corner and this one. With corners at (10.0, 47)
      // and (10.2, 49) and the edge at 48, the line enters at 10.1. Equal latitudes are refused
      // because they would divide by zero.
      if (SquareCorner(zone, nb, c, r1, &lon1, &lat1) && SquareCorner(zone, band, c, r2, &lon2, &lat2) &&
          lat2 != lat1) {
        const double edge = north ? S : N;
        const double lonE = lon1 + (lon2 - lon1) / (lat2 - lat1) * (edge - lat1);
        // A crossing outside the meridians adds no vertex; the line may still begin at its first
        // corner inside.
        if (W < lonE && lonE < E) emit(lonE, edge, true);
      }
    }
    bool ended = false;
    for (char r : rows) {
      double lon, lat;
      // A refused corner is left out and the strip joins the corners on either side of it.
      if (!SquareCorner(zone, band, c, r, &lon, &lat)) continue;
      if (W < lon && lon < E) {
        emit(lon, lat, false);
        continue;
      }
      // Beside the 180 degree meridian a corner just outside comes back with the other sign. For
      // zone 60, -179.9 becomes 180.1, and for zone 1, 179.9 becomes -180.1, so that the side test
      // and the interpolation see a short step and not one around the globe.
      if (E == 180 && lon < 0) lon += 360;
      if (W == -180 && lon > 0) lon -= 360;
      if (lon <= W || lon >= E) {
        const double edge = lon <= W ? W : E;
        // With an earlier vertex the line is cut where it meets the meridian; without one it never
        // was inside and gives no strip.
        if (!strip.vertices.empty()) {
          const LineVertex& last = strip.vertices.back();
          // The arguments are computed before emit appends, which matters because last refers into
          // the vector that emit may reallocate.
          if (last.longitude != lon) emit(edge, lat + (last.latitude - lat) / (last.longitude - lon) * (edge - lon), true);
        }
        ended = true;
        break;
      }
    }
    // The rows ran out inside the cell, so the line still has to reach the far band edge.
    if (!ended && !strip.vertices.empty()) {
      const LineVertex last = strip.vertices.back();
      if (W < last.longitude && last.longitude < E) {
        double lonP, latP;
        const double edge = north ? N : S;
        // V32 is wider than W32 above it, so for columns K and L the next corner is asked for
        // under V's own letter, with S, the row after V's last row R. Column L is cut at the north
        // edge.
        if (north && band == 'V' && zone == 32 && c == 'L') {
          if (Convert("32VLS", &lonP, &latP) && latP != last.latitude)
            emit(last.longitude + (lonP - last.longitude) / (latP - last.latitude) * (N - last.latitude), N, true);
        } else if (north && band == 'V' && zone == 32 && c == 'K') {
          if (Convert("32VKS", &lonP, &latP) && lonP != last.longitude)
            emit(W, latP + (last.latitude - latP) / (last.longitude - lonP) * (W - lonP), true);
        } else if (north ? hasAbove : hasBelow) {
          // The same interpolation as at the entry, now towards the nearest row of the band
          // beyond. If that corner is refused, the strip ends at its last vertex.
          const char nb = north ? BN : BS;
          const char r = north ? FirstRow(zone, nb) : LastRow(zone, nb);
          if (SquareCorner(zone, nb, c, r, &lonP, &latP) && latP != last.latitude)
            emit(last.longitude + (lonP - last.longitude) / (latP - last.latitude) * (edge - last.latitude), edge,
                 true);
        } else {
          // X going north and C going south have no band beyond, so the line follows its last
          // longitude to 84 or -80.
          emit(last.longitude, edge, true);
        }
      }
    }
    if (!strip.vertices.empty()) strips.push_back(std::move(strip));
  }

  const char firstColumn = FirstLabelColumn(zone, band), columnBound = LabelColumnBound(zone, band);
  // Row lines get vertices only on the two meridians. Corners strictly inside only update the last
  // latitude, so a line runs from the west edge, at the latitude of its first columns, to the east
  // edge, at that of its last.
  for (char r : rows) {
    LineStrip strip;
    strip.column = false;
    double lon, lat;
    if (SquareCorner(zone, band, firstColumn, r, &lon, &lat) && lon > W) strip.vertices.push_back({W, lat, true});
    bool stopped = false, converted = false;
    double lastLon = 0, lastLat = 0;
    for (char c = firstColumn; c <= columnBound; c = NextLetter(c)) {
      if (!SquareCorner(zone, band, c, r, &lon, &lat)) continue;
      converted = true;
      lastLon = lon, lastLat = lat;
      if (lon > E) {
        strip.vertices.push_back({E, lat, true});
        stopped = true;
        break;
      }
      if (lon < W) strip.vertices.push_back({W, lat, true});
    }
    // No corner passed the east edge, so the line is closed there at the latitude of the last
    // corner that converted.
    if (!stopped && converted && lastLon < E) strip.vertices.push_back({E, lastLat, true});
    if (!strip.vertices.empty()) strips.push_back(std::move(strip));
  }
  return strips;
}

}  // namespace

bool SquareCorner(int zone, char band, char column, char row, double* longitude, double* latitude) {
  char text[32];
  // Both offsets are zero. The first is padded with blanks to five places and the blanks are then
  // turned into zeros, so zone 31, band N, column A, row A becomes 31NAA0000000000.
  std::snprintf(text, sizeof text, "%02d%c%c%c%-5d%s", zone, band, column, row, 0, "00000");
  for (char* p = text; *p != 0; ++p)
    if (*p == ' ') *p = '0';
  return Convert(text, longitude, latitude);
}

std::vector<LineStrip> TraceBandLinesNorth(char band, int zone) {
  if (!IsBand(band) || band < 'N' || zone < 1 || zone > 60) return {};
  // These zones do not exist in band X; the odd zones beside them cover their width.
  if (band == 'X' && (zone == 32 || zone == 34 || zone == 36)) return {};
  return Trace(band, zone, true);
}

std::vector<LineStrip> TraceBandLinesSouth(char band, int zone) {
  if (!IsBand(band) || band > 'M' || zone < 1 || zone > 60) return {};
  return Trace(band, zone, false);
}

}  // namespace mgrs

using namespace mgrs;

namespace {
// glIsList needs the grid's GL context to be current, as do all the drawing methods here.
bool IsList(uint32_t list) { return list != 0 && glIsList(list) == GL_TRUE; }

// The caller frees the string with SysFreeString. Failure throws, so no null label reaches
// DrawLabel.
BSTR LabelText(const char* text) {
  BSTR out = AnsiToBSTR(text);
  if (out == nullptr) throw GridOutOfMemory();
  return out;
}
}  // namespace

CMGRSGrid::CMGRSGrid() = default;

CMGRSGrid::~CMGRSGrid() { DeleteLists(); }

// Setting the names back to 0 makes a second call harmless, which matters because ReleaseLists may
// run before the destructor. Zero names also make the next DrawCells compile everything again.
void CMGRSGrid::DeleteLists() {
  for (uint32_t* list : {&cellList, &squareList, &specialZonesList}) {
    if (*list != 0) glDeleteLists(*list, 1);
    *list = 0;
  }
  // The twenty names come from one glGenLists call and are consecutive, so the first stands for
  // the whole range.
  if (bandLists[0] != 0) glDeleteLists(bandLists[0], 20);
  for (uint32_t& list : bandLists) list = 0;
}

void CMGRSGrid::ReleaseLists() { DeleteLists(); }

void CMGRSGrid::EmitStrips(const std::vector<LineStrip>& strips) {
  for (const LineStrip& strip : strips) {
    glBegin(GL_LINE_STRIP);
    for (const LineVertex& v : strip.vertices) {
      double p[3];
      // A vertex without a scene position is dropped and the strip joins its neighbours.
      if (ToScene(v.longitude, v.latitude, labelHeight, p)) glVertex3d(p[0], p[1], p[2]);
    }
    glEnd();
  }
}

void CMGRSGrid::DrawZoneBandCell(char band, int zone) {
  if (!IsBand(band) || zone < 1 || zone > 60) return;
  glColor4fv(cellColor);
  const double W = ZoneWest(band, zone), E = ZoneEast(band, zone), S = BandSouth(band), N = BandNorth(band);
  DrawParallel(N, W, E);
  DrawParallel(S, W, E);
  DrawMeridian(E, S, N);
  DrawMeridian(W, S, N);
}

void CMGRSGrid::DrawBandLinesNorth(char band, int zone) {
  glColor4fv(squareColor);
  EmitStrips(TraceBandLinesNorth(band, zone));
}

void CMGRSGrid::DrawBandLinesSouth(char band, int zone) {
  glColor4fv(squareColor);
  EmitStrips(TraceBandLinesSouth(band, zone));
}

// Zone 30 serves as the pattern for all regular zones. Their letters differ, but the squares lie
// alike relative to the zone's own meridians.
void CMGRSGrid::BuildBandLists() {
  if (!IsList(bandLists[0])) {
    const uint32_t first = glGenLists(20);
    for (int i = 0; i < 20; ++i) bandLists[i] = first != 0 ? first + uint32_t(i) : 0;
  }
  // No names could be reserved; every entry is then 0 and the squares stay undrawn.
  if (bandLists[0] == 0) return;
  int i = 0;
  for (const char* b = "CDEFGHJKLMNPQRSTUVWX"; *b != 0; ++b, ++i) {
    glNewList(bandLists[i], GL_COMPILE);
    if (*b > 'M') DrawBandLinesNorth(*b, 30); else DrawBandLinesSouth(*b, 30);
    glEndList();
  }
}

void CMGRSGrid::DrawCells(IUnknown* camera, IUnknown* newSceneKey, bool usOnly) {
  bool reuse = false;
  if (!BeginDraw(camera, newSceneKey, &reuse)) return;
  const char* bands = "CDEFGHJKLMNPQRSTUVWX";
  // A list is compiled again when its name is no longer valid or when BeginDraw reports that the
  // scene it was built for cannot be reused.
  if (!IsList(cellList) || !reuse) {
    if (!IsList(cellList)) cellList = glGenLists(1);
    glNewList(cellList, GL_COMPILE);
    glColor4fv(cellColor);
    for (const char* b = bands; *b != 0; ++b)
      for (int zone = 1; zone <= 60; ++zone)
        if (!usOnly || IsUsngCell(*b, zone)) DrawZoneBandCell(*b, zone);
    glEndList();
  }
  if (!IsList(squareList) || !reuse) {
    // GL does not allow one list to be compiled inside another, so the band lists and the special
    // cells must be finished before squareList is opened.
    BuildBandLists();
    if (!usOnly) {
      if (!IsList(specialZonesList)) specialZonesList = glGenLists(1);
      glNewList(specialZonesList, GL_COMPILE);
      const std::pair<char, int> special[] = {{'V', 31}, {'V', 32}, {'X', 31}, {'X', 33}, {'X', 35}, {'X', 37}};
      for (const auto& [band, zone] : special) DrawBandLinesNorth(band, zone);
      glEndList();
    }
    if (!IsList(squareList)) squareList = glGenLists(1);
    glNewList(squareList, GL_COMPILE);
    glColor4fv(squareColor);
    if (!usOnly) {
      glPushMatrix();
      // ZoneWest('C', 30) is -6, so this turns by +6, and the inner turn adds the zone's west
      // edge. Zone 31 gets 6 + 0 = 6 degrees, one zone east of the pattern. C serves because its
      // zones are all regular.
      RotateAboutZ(-ZoneWest('C', 30));
      for (int zone = 31; zone <= 60; ++zone) {
        glPushMatrix();
        RotateAboutZ(ZoneWest('C', zone));
        for (int i = 0; i < 20; ++i) {
          const char b = bands[i];
          // These cells have other widths or do not exist; specialZonesList draws the real ones at
          // their true place without any turn.
          if (b == 'V' && (zone == 31 || zone == 32)) continue;
          if (b == 'X' && zone >= 31 && zone <= 37) continue;
          // Only the call is recorded, not the contents, so the band lists must live as long as
          // squareList is drawn.
          glCallList(bandLists[i]);
        }
        glPopMatrix();
      }
      glPopMatrix();
    }
    // Zone 30 is replayed unturned and zone 1 turned by -174 degrees. The US grid needs only this
    // half, as no cell accepted by IsUsngCell lies east of zone 22.
    for (int zone = 30; zone >= 1; --zone) {
      glPushMatrix();
      RotateAboutZ((zone - 30) * 6.0);
      for (int i = 0; i < 20; ++i)
        if (!usOnly || IsUsngCell(bands[i], zone)) glCallList(bandLists[i]);
      glPopMatrix();
    }
    if (!usOnly) glCallList(specialZonesList);
    glEndList();
  }
  GridLineState state(*this);
  glCallList(cellList);
  // Tested at each draw and not when compiling, so moving nearer or farther needs no new lists.
  if (GetObserverDistance() < squareDistance) glCallList(squareList);
}

void CMGRSGrid::Draw(IUnknown* camera, IUnknown* newSceneKey, LONG) { DrawCells(camera, newSceneKey, false); }

void CMGRSGrid::DrawLabels(bool keepAnchor, const double modelview[16], const double projection[16],
                           const int viewport[4], vozBitmapFont* font) {
  if (!IsVisible()) return;
  // With keepAnchor the cell and distance of an earlier call are used again and only the zone
  // labels are drawn. Otherwise the anchor is cleared first, so that a failure on the way leaves
  // none.
  if (!keepAnchor) {
    anchorBand = 0;
    anchorZone = 0;
    // Values left untouched by GetTargetGeographic stay NaN and are refused by the isfinite tests
    // below.
    double lat = std::nan(""), lon = std::nan(""), alt = 0;
    GetTargetGeographic(&lat, &lon, &alt);
    IPoint* point = nullptr;
    PlinCreateInstance(CLSID_Point, nullptr, 0x17, IPoint::kIID, reinterpret_cast<void**>(&point));
    IMgrsNotation* notation = nullptr;
    if (point != nullptr) point->QueryInterface(IMgrsNotation::kIID, reinterpret_cast<void**>(&notation));
    if (notation == nullptr) {
      if (point != nullptr) point->Release();
      return;
    }
    if (ISpatialReference* wgs84 = CreateWgs84GeographicSR()) {
      point->putref_SpatialReference(wgs84);
      wgs84->Release();
    }
    point->PutCoords(lon, lat);
    BSTR text = nullptr;
    // A target without a position, a polar (UPS) text or an error text gives
    // no anchor: only "ZZB..." with two zone digits names a cell.
    if (std::isfinite(lat) && std::isfinite(lon) && SUCCEEDED(notation->CreateMgrs(5, VARIANT_TRUE, 0, &text)) &&
        text != nullptr && SysStringLen(text) >= 3 && text[0] >= u'0' && text[0] <= u'9' && text[1] >= u'0' &&
        text[1] <= u'9') {
      // A character outside ASCII becomes 0, which IsBand refuses below.
      anchorBand = static_cast<char>(text[2] < 128 ? text[2] : 0);
      // The digits 3 and 1 give 3 * 10 + 1 = 31.
      anchorZone = (text[0] - u'0') * 10 + (text[1] - u'0');
    }
    SysFreeString(text);
    notation->Release();
    point->Release();
    anchorDistance = GetObserverDistance();
  }
  if (!IsBand(anchorBand) || anchorZone < 1 || anchorZone > 60) return;
  GridLabelState labelState;
  glColor4fv(squareColor);
  const auto cells = LabelCells(anchorBand, anchorZone);
  // Both label methods are virtual, so CUSNGGrid drops its foreign cells one by one here, even
  // when the anchor itself lies outside the US.
  for (const auto& [band, zone] : cells) DrawZoneLabel(band, zone, modelview, projection, viewport, font);
  if (anchorDistance < squareDistance && !keepAnchor)
    for (const auto& [band, zone] : cells) DrawSquareLabels(band, zone, modelview, projection, viewport, font);
}

void CMGRSGrid::DrawZoneLabel(char band, int zone, const double modelview[16], const double projection[16],
                              const int viewport[4], vozBitmapFont* font) {
  if (band == 'I' || band == 'O') return;
  char text[16];
  std::snprintf(text, sizeof text, "%02d%c", zone, band);
  double p[3];
  const double lon = (ZoneWest(band, zone) + ZoneEast(band, zone)) / 2;
  // The middle of the band: half of 12 degrees for X, half of 8 for the others.
  const double lat = BandSouth(band) + (band == 'X' ? 6 : 4);
  if (!ToScene(lon, lat, labelHeight, p)) return;
  BSTR label = LabelText(text);
  DrawLabel(p[0], p[1], p[2], label, modelview, projection, viewport, font);
  SysFreeString(label);
}

void CMGRSGrid::DrawSquareLabels(char band, int zone, const double modelview[16], const double projection[16],
                                 const int viewport[4], vozBitmapFont* font) {
  const double W = ZoneWest(band, zone), E = ZoneEast(band, zone);
  const std::vector<char> rows = BandRows(zone, band);
  for (char c = FirstLabelColumn(zone, band); c < LabelColumnBound(zone, band); c = NextLetter(c)) {
    for (char r : rows) {
      char centre[32];
      // Offsets of 50000 metres each way name the middle of the 100 km square.
      std::snprintf(centre, sizeof centre, "%02d%c%c%c5000050000", zone, band, c, r);
      double lon, lat;
      // A square whose middle lies beyond a meridian of the cell gets no label, even if part of it
      // shows.
      if (!Convert(centre, &lon, &lat) || !(W < lon && lon < E)) continue;
      double p[3];
      if (!ToScene(lon, lat, labelHeight, p)) continue;
      const char text[3] = {c, r, 0};
      BSTR label = LabelText(text);
      DrawLabel(p[0], p[1], p[2], label, modelview, projection, viewport, font);
      SysFreeString(label);
    }
  }
}

// ---- the US National Grid ----

bool IsUsngCell(char band, int zone) {
  switch (band) {
    case 'P': return zone == 12 || (zone >= 14 && zone <= 21);
    case 'Q': return (zone >= 2 && zone <= 5) || (zone >= 11 && zone <= 20);
    case 'R': return (zone >= 1 && zone <= 3) || (zone >= 11 && zone <= 18);
    case 'S': return zone >= 10 && zone <= 20;
    case 'T': return zone >= 9 && zone <= 22;
    case 'U': return (zone >= 1 && zone <= 5) || (zone >= 8 && zone <= 22);
    case 'V':
    case 'W': return zone >= 1 && zone <= 22;
    default: return false;
  }
}

void CUSNGGrid::Draw(IUnknown* camera, IUnknown* newSceneKey, LONG) { DrawCells(camera, newSceneKey, true); }

void CUSNGGrid::DrawZoneLabel(char band, int zone, const double modelview[16], const double projection[16],
                              const int viewport[4], vozBitmapFont* font) {
  if (IsUsngCell(band, zone)) CMGRSGrid::DrawZoneLabel(band, zone, modelview, projection, viewport, font);
}

void CUSNGGrid::DrawSquareLabels(char band, int zone, const double modelview[16], const double projection[16],
                                 const int viewport[4], vozBitmapFont* font) {
  if (IsUsngCell(band, zone)) CMGRSGrid::DrawSquareLabels(band, zone, modelview, projection, viewport, font);
}
