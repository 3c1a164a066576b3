/*
 * GridFixture::SetUp makes a context current, Place moves the fixture's camera, and Recording
 * wraps a grid class so that its label pass fills a vector. A test hands the camera to the grid
 * through Keep or the grid's own Draw; Labels then empties the vector, runs DrawLabels and returns
 * a copy. The camera object stays the same throughout, so a later Place is seen without handing it
 * over again. GeoConvert bypasses the grid code and asks the external GeographicLib tool for
 * reference answers.
 */
#pragma once
// A GL context (an offscreen viewer's) and a camera placed by latitude,
// longitude and altitude for the grids; label recorders that keep what a
// label pass would draw.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "overlays/Graticule.h"
#include "overlays/MgrsGrid.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/GL.h"
#include "platform/opengl/Wgl.h"
#include "platform/windows/Utf.h"

namespace grid_test {

struct Label {
  std::string text;
  double latitude, longitude;
};

// Latitude is the angle above the x-y plane and longitude the angle within it, so the vector's
// length does not matter: (1, 0, 1) and (2, 0, 2) both give latitude 45, longitude 0.
inline Label ToLabel(double x, double y, double z, BSTR text) {
  constexpr double kDeg = 57.29577951308232;
  return {nimbrel::win::Utf16ToUtf8(std::u16string(text, SysStringLen(text))), std::atan2(z, std::hypot(x, y)) * kDeg,
          std::atan2(y, x) * kDeg};
}

template <class Grid>
struct Recording : Grid {
  std::vector<Label> labels;
  // Takes the camera as a draw would, without compiling any list.
  void Keep(IUnknown* camera) { this->KeepCamera(camera); }
  void DrawLabel(double x, double y, double z, BSTR text, const double*, const double*, const int*,
                 vozBitmapFont*) const override {
    // The overridden method is const, so recording has to cast that away; a Recording must
    // therefore not itself be declared const.
    const_cast<Recording*>(this)->labels.push_back(ToLabel(x, y, z, text));
  }
};

struct GridFixture : ::testing::Test {
  ISceneViewer* viewer = nullptr;
  ICamera* camera = nullptr;
  HDC dc = nullptr;
  HGLRC context = nullptr;
  const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const int viewport[4] = {0, 0, 64, 64};

  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    ASSERT_EQ(nimbrel::om::CreateOffscreenViewer(64, 64, 0, u"grid test", &viewer), S_OK);
    ASSERT_EQ(viewer->get_Camera(&camera), S_OK);
    ASSERT_EQ(viewer->get_hDC(&dc), S_OK);
    context = wglCreateContext(dc);
    ASSERT_NE(context, nullptr);
    ASSERT_TRUE(wglMakeCurrent(dc, context));
  }
  // GoogleTest runs this even after a fatal failure in SetUp, hence the null checks. The context
  // goes before the viewer whose device context it was made from.
  void TearDown() override {
    if (context) {
      wglMakeCurrent(nullptr, nullptr);
      wglDeleteContext(context);
    }
    if (camera) camera->Release();
    if (viewer) viewer->Release();
  }
  void Place(double latitude, double longitude, double altitudeKm) {
    IGlobeCamera* globe = nullptr;
    ASSERT_EQ(camera->QueryInterface(__uuidof(IGlobeCamera), reinterpret_cast<void**>(&globe)), S_OK);
    globe->SetObserverLatLonAlt(latitude, longitude, altitudeKm);
    globe->Release();
  }
  template <class Grid>
  std::vector<Label> Labels(Recording<Grid>& grid, bool keepAnchor = false) {
    grid.labels.clear();
    grid.DrawLabels(keepAnchor, identity, identity, viewport, nullptr);
    return grid.labels;
  }
};

// Runs GeoConvert with the given arguments over input lines; its output lines.
inline std::vector<std::string> GeoConvert(const std::string& args, const std::vector<std::string>& lines) {
  char pattern[] = "/tmp/nimbrel-grid-test-XXXXXX";
  const int fd = mkstemp(pattern);
  EXPECT_GE(fd, 0);
  FILE* in = fdopen(fd, "w");
  for (const std::string& line : lines) std::fprintf(in, "%s\n", line.c_str());
  // Closing flushes the lines to disk; the tool started below would otherwise read an empty or
  // cut-off file.
  std::fclose(in);
  std::vector<std::string> out;
  FILE* p = popen(("GeoConvert " + args + " < " + pattern).c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buffer[512];
  while (p && std::fgets(buffer, sizeof buffer, p)) {
    std::string s(buffer);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    out.push_back(s);
  }
  if (p) pclose(p);
  std::remove(pattern);
  // Callers pair answers with inputs by position, so there must be one output line per input. This
  // check does not stop the caller, which has to assert the size itself before indexing.
  EXPECT_EQ(out.size(), lines.size()) << "GeoConvert " << args;
  return out;
}

}  // namespace grid_test
