// The star field's display list: the star table's stars on the unit sphere,
// one point run per size class, larger points for fainter magnitudes (so
// that the faint majority stays visible on screens of high resolution).
#include "render/StarField.h"

#include <algorithm>
#include <array>
#include <vector>

#include "display/MonitorSize.h"
#include "display/Skyvane.h"
#include "platform/objectmodel/CameraPick.h"
#include "platform/opengl/GL.h"
#include "platform/opengl/Wgl.h"
#include "render/StarTable.h"

int StarClass(double magnitude) {
  if (magnitude <= 5.5) return 1;
  if (magnitude <= 5.8) return 2;
  if (magnitude <= 5.95) return 3;
  return 4;
}

float StarPointSize(int starClass, int resolution) {
  static constexpr float kFactors[4] = {1.0f, 1.5f, 2.5f, 3.5f};
  const float s = static_cast<float>(resolution / 96.0);
  return kFactors[std::clamp(starClass, 1, 4) - 1] * s;
}

void Skyvane::BuildStarList() {
  // 1. The screen's resolution: the larger of its two directions.
  HDC screen = GetDC(nullptr);
  const int resolution = std::max(GetMonitorWidth(screen), GetMonitorHeight(screen));
  ReleaseDC(nullptr, screen);

  // 2. Without the camera's conversion there are no positions: no list (the
  // next frame tries again).
  if (currentCamera == nullptr) return;
  ICameraPick* conversion = nullptr;
  currentCamera->QueryInterface(__uuidof(ICameraPick), reinterpret_cast<void**>(&conversion));
  if (conversion == nullptr) return;

  // 3. Unit-sphere positions by class, in table order.
  std::array<std::vector<float>, 4> byClass;
  for (const StarRow& star : kStarTable) {
    double x = 0, y = 0, z = 0;
    if (FAILED(conversion->GeographicToGlobe(star.rightAscension, star.declination, 1.0, &x, &y, &z))) continue;
    std::vector<float>& run = byClass[size_t(StarClass(star.magnitude) - 1)];
    run.push_back(static_cast<float>(x));
    run.push_back(static_cast<float>(y));
    run.push_back(static_cast<float>(z));
  }
  conversion->Release();

  // 4.-6. One list: the point state, then one run per class that occurs.
  const GLuint list = glGenLists(1);
  if (list == 0) return;
  glNewList(list, GL_COMPILE);
  glDisable(GL_TEXTURE_2D);
  glDisable(GL_LIGHTING);
  glDepthMask(GL_FALSE);
  glEnable(GL_POINT_SMOOTH);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glHint(GL_POINT_SMOOTH_HINT, GL_DONT_CARE);
  glEnable(GL_MULTISAMPLE);
  glColor3f(1.0f, 1.0f, 1.0f);
  for (int c = 0; c < 4; ++c) {
    const std::vector<float>& run = byClass[size_t(c)];
    if (run.empty()) continue;
    glPointSize(StarPointSize(c + 1, resolution));
    glBegin(GL_POINTS);
    for (size_t i = 0; i < run.size(); i += 3) glVertex3fv(&run[i]);
    glEnd();
  }
  glPointSize(1.0f);
  glDepthMask(GL_TRUE);
  glEndList();
  frame.starList = list;
}
