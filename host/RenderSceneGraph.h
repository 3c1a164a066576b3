#pragma once
// nimbrel render --track "LON,LAT;..." --area "LON,LAT;...": the host's own
// graphics in the display's scene graph, drawn after the globe in every
// frame: the track as a red rubber band at "/AfterDraw/Track", the area as a
// translucent blue outline at "/AfterDraw/Area".
#include <string>
#include <utility>
#include <vector>

#include "host/ComponentLibrary.h"

struct ISkyvane3;
struct IGvContainer;

namespace nimbrel::host {

using GeoPoints = std::vector<std::pair<double, double>>;

// "LON,LAT;LON,LAT;..." in degrees; false (said on standard error, naming
// the option) for anything else or fewer than minimum points.
bool ParseGeoPoints(const char* option, const std::string& text, size_t minimum, GeoPoints* points);

class HostSceneGraph {
 public:
  HostSceneGraph() = default;
  ~HostSceneGraph();
  HostSceneGraph(const HostSceneGraph&) = delete;
  HostSceneGraph& operator=(const HostSceneGraph&) = delete;

  // Takes the display's scene-graph root and registers it as the display's
  // listener. Before the viewer is attached: the attach initialises it.
  bool Connect(ISkyvane3* display);
  // After the attach: the points, converted through the root, as a band of
  // the kind (3 a line, 4 an area) at the path.
  bool AddBand(DllGetClassObjectFn getClassObject, const GeoPoints& points, long kind, const char16_t* path);
  // Unregisters the root.
  void Disconnect();

 private:
  ISkyvane3* display_ = nullptr;
  IGvContainer* root_ = nullptr;
  std::vector<IUnknown*> kept_;  // the bands and their vertex nodes
};

}  // namespace nimbrel::host
