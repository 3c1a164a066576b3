#pragma once
// nimbrel render --drape SHAPES: the polygons and polylines of feature files
// drawn draped on the globe in the display's after-draw event of every
// frame, polygons in opaque red, polylines in yellow of width 2.
#include <memory>
#include <string>
#include <vector>

struct ISkyvane3;

namespace nimbrel::host {

class DrapedShapes {
 public:
  DrapedShapes();
  ~DrapedShapes();
  DrapedShapes(const DrapedShapes&) = delete;
  DrapedShapes& operator=(const DrapedShapes&) = delete;

  // Reads the file's features; prints "drape SHAPES: N polygons, M
  // polylines". False (said on standard error) when it cannot be opened.
  bool Open(const std::string& file);
  // Draws them in every frame of the display until Disconnect.
  bool Connect(ISkyvane3* display);
  void Disconnect();

 private:
  struct Sink;
  std::unique_ptr<Sink> sink_;
};

}  // namespace nimbrel::host
