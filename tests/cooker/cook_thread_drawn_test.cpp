// A layer the handler knows is drawn, once its cook has completed, from the
// tree the cook left in memory: its roofs show where the features are, lit
// by the context's lights through normals turned into the globe frame.
#include <gtest/gtest.h>

#include <cmath>

#include "cooker/CookerSettings.h"
#include "framework/SettingsKey.h"
#include "platform/arborell/SceneLayerTree.h"
#include "tests/cooker/LayerOver.h"
#include "tests/cooker/RecordingFixture.h"
#include "tests/platform/opengl/GlTestWindow.h"
#include "platform/objectmodel/SpatialReference.h"

namespace {

using cook_test::CookFixture;
using nimbrel::gl::test::Frame;
using nimbrel::gl::test::GlWindow;
using nimbrel::gl::test::Rgba;

constexpr double kRadius = 6378137.0;
constexpr int kSize = 128;
// Two square prisms 0.1 degrees wide and 1 km high at 5 N, 0.5 degrees apart;
// the camera looks down at the point between them from 250 km.
constexpr double kLat = 5.0, kWest = 10.0, kEast = 10.5, kHalf = 0.05, kHeight = 1000.0;

void Globe(double lon, double lat, double height, double out[3]) {
  const double s = (kRadius + height) / kRadius, la = lat * M_PI / 180, lo = lon * M_PI / 180;
  out[0] = std::cos(la) * std::cos(lo) * s, out[1] = std::cos(la) * std::sin(lo) * s, out[2] = std::sin(la) * s;
}

IFeatureClass* TwoPrisms() {
  ISpatialReference* wgs = nullptr;
  nimbrel::om::CreateSpatialReferenceFromCode(4326, &wgs);
  IFeatureClass* fc = nullptr;
  nimbrel::om::CreateMemoryFeatureClass(9, wgs, u"two prisms", &fc);
  if (wgs != nullptr) wgs->Release();
  for (double lon : {kWest, kEast}) {
    // Counter-clockwise in plan: the roof faces up.
    const std::vector<WKSPointZ> base = {{lon - kHalf, kLat - kHalf, 0},
                                         {lon + kHalf, kLat - kHalf, 0},
                                         {lon + kHalf, kLat + kHalf, 0},
                                         {lon - kHalf, kLat + kHalf, 0}};
    auto skin = std::make_shared<nimbrel::om::MultiPatchSkin>();
    nimbrel::om::MultiPatchMaterial wall, roof;
    wall.rgba = 0xFFFFFFFFu;
    roof.rgba = 0xFFFFFFFFu;
    skin->materials = {wall, roof};
    std::vector<std::vector<WKSPointZ>> parts;
    std::vector<WKSPointZ> top;
    for (const WKSPointZ& p : base) top.push_back({p.X, p.Y, kHeight});
    parts.push_back(top);
    skin->parts.push_back({0, 1, {}});
    for (size_t i = 0; i < base.size(); ++i) {
      const WKSPointZ& a = base[i];
      const WKSPointZ& b = base[(i + 1) % base.size()];
      parts.push_back({a, b, {b.X, b.Y, kHeight}, {a.X, a.Y, kHeight}});
      skin->parts.push_back({0, 0, {}});
    }
    IGeometry* shape = cook_test::Multipatch(parts, skin);
    nimbrel::om::AddMemoryFeature(fc, shape, nullptr);
    shape->Release();
  }
  return fc;
}

struct DrawnCook : CookFixture {
  GlWindow gl{kSize, kSize};
  Frame frame;
  IFeatureClass* fc = nullptr;
  IFeatureLayer* layer = nullptr;

  void SetUp() override {
    CookFixture::SetUp();
    cooker::CookerSettings::ResetForTests();
    display->wkid = 4326;
    if (!gl.Ready() || !gl.MakeCurrent()) GTEST_SKIP() << "no OpenGL context";
    fc = TwoPrisms();
    ILayerOverlaySource* scene = nullptr;
    layer = cook_test::LayerOver(fc, u"two prisms", true, &scene);
    ASSERT_NE(layer, nullptr);
    ASSERT_NE(scene, nullptr);
    scene->put_OutputSpatialReferenceCode(4326);
    scene->Release();
  }
  void TearDown() override {
    if (layer != nullptr) {
      H()->Remove(layer);
      layer->Release();
    }
    if (fc != nullptr) fc->Release();
    wglMakeCurrent(nullptr, nullptr);
    CookFixture::TearDown();
  }
  int Cook() {
    EXPECT_EQ(Tree()->SelectCurrentLODRoot(nullptr, layer, nullptr, VARIANT_TRUE), S_OK);
    return H()->WaitForCook();
  }
  // light: a directional light towards the globe from that direction
  // (globe coordinates); none: unlit.
  void View(const double* light) {
    double eye[3], at[3];
    const double middle = (kWest + kEast) / 2;
    Globe(middle, kLat, 250e3, eye);
    Globe(middle, kLat, 0, at);
    const double d = 250e3 / kRadius;
    glViewport(0, 0, kSize, kSize);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(20.0, 1.0, d * 0.1, d * 10 + 2);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    gluLookAt(eye[0], eye[1], eye[2], at[0], at[1], at[2], 0, 0, 1);
    const GLfloat none[4] = {0, 0, 0, 1}, white[4] = {1, 1, 1, 1};
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, none);
    glLightfv(GL_LIGHT0, GL_AMBIENT, none);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, white);
    if (light != nullptr) {
      const GLfloat position[4] = {GLfloat(light[0]), GLfloat(light[1]), GLfloat(light[2]), 0};
      glLightfv(GL_LIGHT0, GL_POSITION, position);  // taken through the modelview: globe coordinates
      glEnable(GL_LIGHT0);
    }
  }
  // Draws until the handler wants no further frame (at most 40); the last
  // status.
  uint32_t DrawFrames(const double* light = nullptr) {
    uint32_t status = 0;
    for (int n = 0; n < 40; ++n) {
      nimbrel::gl::test::ClearTo({0, 0, 0, 255});
      View(light);
      status = H()->Draw(nullptr, true);
      if (!(status & MLT::kDrawAnotherFrame)) break;
    }
    glFinish();
    SwapBuffers(gl.dc);
    EXPECT_TRUE(nimbrel::gl::test::ReadFrame(gl.window, frame));
    return status;
  }
  // The frame's pixel over a prism's roof (west or east) and between them.
  Rgba Roof(bool west) const {
    const double pixelsPerDegree = kSize / (2 * 250e3 * std::tan(10 * M_PI / 180) / (kRadius * M_PI / 180));
    const double dx = ((west ? kWest : kEast) - (kWest + kEast) / 2) * pixelsPerDegree;
    return frame.At(static_cast<int>(kSize / 2 + dx), kSize / 2);
  }
  Rgba Between() const { return frame.At(kSize / 2, kSize / 2); }
};

int Brightness(const Rgba& c) { return (int(c[0]) + int(c[1]) + int(c[2])) / 3; }

TEST_F(DrawnCook, TheCookedTreeIsDrawnWhereTheFeaturesAre) {
  ASSERT_TRUE(H()->AddLayer(layer, nullptr, nullptr));
  DrawFrames();
  EXPECT_EQ(Brightness(Roof(true)), 0) << "nothing drawn before the cook";
  ASSERT_EQ(Cook(), MLT::kCookCompleted);
  const uint32_t status = DrawFrames();
  EXPECT_TRUE(status & MLT::kDrawSomething);
  EXPECT_GT(H()->renderedNodes, 0);
  EXPECT_GT(Brightness(Roof(true)), 200) << "the west roof";
  EXPECT_GT(Brightness(Roof(false)), 200) << "the east roof";
  EXPECT_EQ(Brightness(Between()), 0) << "nothing between them";
  // A new cook takes the tree away until it has completed again.
  ASSERT_EQ(Tree()->SelectCurrentLODRoot(nullptr, layer, nullptr, VARIANT_TRUE), S_OK);
  H()->WaitForCook();
  H()->Clear(false);
  DrawFrames();
  EXPECT_EQ(Brightness(Roof(true)), 0) << "a cleared tree is no longer drawn";
}

TEST_F(DrawnCook, ALayerTheHandlerDoesNotKnowIsNotDrawn) {
  ASSERT_EQ(Cook(), MLT::kCookCompleted);
  DrawFrames();
  EXPECT_EQ(Brightness(Roof(true)), 0);
  EXPECT_EQ(H()->renderedNodes, 0);
}

TEST_F(DrawnCook, LitRoofsFollowTheLocalUpNotTheGlobeAxis) {
  ASSERT_TRUE(H()->AddLayer(layer, nullptr, nullptr));
  H()->SetLightingOption(layer, 1);
  ASSERT_EQ(Cook(), MLT::kCookCompleted);
  double up[3];
  Globe(kWest, kLat, 0, up);
  const double pole[3] = {0, 0, 1};
  DrawFrames(up);
  const int overhead = Brightness(Roof(true));
  DrawFrames(pole);
  const int fromThePole = Brightness(Roof(true));
  // Lit from overhead the roof is bright; lit along the globe's axis it gets
  // sin(5 degrees) of the light.
  EXPECT_GT(overhead, 200);
  EXPECT_LT(fromThePole, 60);
  // Without the option the same light changes nothing.
  H()->SetLightingOption(layer, 0);
  DrawFrames(pole);
  EXPECT_GT(Brightness(Roof(true)), 200);
}

}  // namespace
