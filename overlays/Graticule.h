#pragma once
// The latitude and longitude graticule: eight density levels chosen by the
// observer distance, the equator, tropics, polar circles and the meridians
// at 0 and 180 in a special colour, and labels around the target.
#include "overlays/Grid.h"

class CGraticule : public CGrid {
 public:
  CGraticule();
  ~CGraticule() override;

  void Draw(IUnknown* camera, IUnknown* sceneKey, LONG gridType) override;
  void DrawLabels(bool keepAnchor, const double modelview[16], const double projection[16], const int viewport[4],
                  vozBitmapFont* font) override;
  void ReleaseLists() override;
  void DrawGridLabel(double latitude, double longitude, BSTR text, const double modelview[16],
                     const double projection[16], const int viewport[4], vozBitmapFont* font);

  // The density level of an observer distance (0: 20 degrees .. 7: 0.125).
  int LevelOf(double distance) const;
  // A label text tidied for the label type (trailing zero parts removed).
  String TidyLabel(const String& text) const;

  BSTR lineNames[6] = {};
  uint32_t levelLists[8] = {};
  uint32_t primeMeridianList = 0, specialLinesList = 0;
  LONG labelType = 1;
  LONG distanceThresholds[7] = {30000000, 20000000, 3000000, 1750000, 500000, 250000, 50000};
  double intervals[8] = {20, 10, 5, 2.5, 1, 0.5, 0.25, 0.125};
  bool drawSpecialLines = true;
  float gridColour[4] = {0.75f, 0.75f, 0.8f, 0.8f};
  float specialColour[4] = {1.0f, 1.0f, 0.5f, 1.0f};
  double lastDistance = 0, labelInterval = 0;
  double anchorAltitude = 0, anchorLongitude = 0, anchorLatitude = 0;

 private:
  void BuildLists(bool rebuildAll);
  void DeleteLists();
};
