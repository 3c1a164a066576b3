#pragma once
// The Military Grid Reference System over the globe: the zone/band cell
// outlines, the 100 km square lines while close, and the zone-band and
// square labels around the target; the US National Grid is the same grid
// limited to the US cells. The 100 km lines are found by converting the MGRS
// texts of square corners; zone 30's lines are compiled once per band and
// replayed rotated for the other regular zones.
#include <utility>
#include <vector>

#include "overlays/Grid.h"

namespace mgrs {

// Cell limits (degrees) and letter ranges of the standard's lettering.
double BandSouth(char band);
double BandNorth(char band);
int BandIndex(char band);
double ZoneWest(char band, int zone);
double ZoneEast(char band, int zone);
char FirstColumnOfSet(int zone);
char LastColumnOfSet(int zone);
char FirstLabelColumn(int zone, char band);
char LabelColumnBound(int zone, char band);
char FirstRow(int zone, char band);
char LastRow(int zone, char band);
// The next and the previous letter, stepping over I and O.
char NextLetter(char c);
char PreviousLetter(char c);
bool IsBand(char band);
// A band's row letters from its first to its last (after V comes A unless
// the last is V).
std::vector<char> BandRows(int zone, char band);
// The cells labelled around an anchor cell, in drawing order.
std::vector<std::pair<char, int>> LabelCells(char band, int zone);

// A traced vertex: a point of a 100 km line, or one placed on the cell's edge
// (entry, exit and closing vertices and the ends of row lines).
struct LineVertex {
  double longitude = 0, latitude = 0;
  bool onEdge = false;
};
struct LineStrip {
  bool column = true;  // a column (easting) line, else a row (northing) line
  std::vector<LineVertex> vertices;
};
// The 100 km lines of one cell: bands N to X (the northern form) and C to M
// (the southern form); nothing for a cell the forms do not accept.
std::vector<LineStrip> TraceBandLinesNorth(char band, int zone);
std::vector<LineStrip> TraceBandLinesSouth(char band, int zone);
// The south-west corner of a square (zone, band, column, row); false when
// the text is refused.
bool SquareCorner(int zone, char band, char column, char row, double* longitude, double* latitude);

}  // namespace mgrs

class CMGRSGrid : public CGrid {
 public:
  CMGRSGrid();
  ~CMGRSGrid() override;

  void Draw(IUnknown* camera, IUnknown* sceneKey, LONG gridType) override;
  void DrawLabels(bool keepAnchor, const double modelview[16], const double projection[16], const int viewport[4],
                  vozBitmapFont* font) override;
  void ReleaseLists() override;
  virtual void DrawZoneLabel(char band, int zone, const double modelview[16], const double projection[16],
                             const int viewport[4], vozBitmapFont* font);
  virtual void DrawSquareLabels(char band, int zone, const double modelview[16], const double projection[16],
                                const int viewport[4], vozBitmapFont* font);

  void BuildBandLists();
  void DrawZoneBandCell(char band, int zone);
  void DrawBandLinesNorth(char band, int zone);
  void DrawBandLinesSouth(char band, int zone);

  float cellColor[4] = {0.8f, 0.8f, 0.8f, 0.9f};
  float squareColor[4] = {0.0f, 1.0f, 1.0f, 0.8f};
  LONG squareDistance = 1000000;
  uint32_t cellList = 0, squareList = 0;
  uint32_t bandLists[20] = {};
  uint32_t specialZonesList = 0;
  char anchorBand = 0;
  LONG anchorZone = 0;
  double anchorDistance = 0;

 protected:
  // Draws with the cells of the whole grid, or only those of the US grid.
  void DrawCells(IUnknown* camera, IUnknown* sceneKey, bool usOnly);
  void EmitStrips(const std::vector<mgrs::LineStrip>& strips);
  void DeleteLists();
};

class CUSNGGrid : public CMGRSGrid {
 public:
  void Draw(IUnknown* camera, IUnknown* sceneKey, LONG gridType) override;
  void DrawZoneLabel(char band, int zone, const double modelview[16], const double projection[16],
                     const int viewport[4], vozBitmapFont* font) override;
  void DrawSquareLabels(char band, int zone, const double modelview[16], const double projection[16],
                        const int viewport[4], vozBitmapFont* font) override;
};

// Whether a zone/band cell belongs to the US National Grid.
bool IsUsngCell(char band, int zone);
