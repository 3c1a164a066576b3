// The placeholder textures: made once from the image resources, the failed
// one only when "ShowFailedImage" asks for it, and drawn on a quad.
#include <gtest/gtest.h>

#include "display/EngineCallbacks.h"
#include "display/HelperTextures.h"
#include "framework/SettingsKey.h"
#include "tests/render/cachetree/TreeDrawSupport.h"

namespace {

using tree_draw::TreeFrame;

void WriteSetting(DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  const String path = MapRegistryKeyPath(kSettingsKeyPath);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"ShowFailedImage", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}

struct HelperFrame : TreeFrame {
  uint32_t pending = 0xDEAD, failed = 0xDEAD;
  void Ask() {
    sink.draw = [&] { GetHelperTexturesCallback(&pending, &failed); };
    Frame();
    sink.draw = nullptr;
  }
  // The texture on a 128 x 128 quad from the bottom-left corner.
  render_test::Pixels Show(uint32_t texture, const std::string& name) {
    sink.draw = [&, texture] {
      PixelView();
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      glEnable(GL_TEXTURE_2D);
      glBindTexture(GL_TEXTURE_2D, texture);
      glBegin(GL_QUADS);
      glTexCoord2f(0, 1);
      glVertex2f(0, 0);
      glTexCoord2f(1, 1);
      glVertex2f(120, 0);
      glTexCoord2f(1, 0);
      glVertex2f(120, 120);
      glTexCoord2f(0, 0);
      glVertex2f(0, 120);
      glEnd();
      glBindTexture(GL_TEXTURE_2D, 0);
    };
    render_test::Pixels p = Frame(name);
    sink.draw = nullptr;
    return p;
  }
};

TEST_F(HelperFrame, FailedTextureOnlyWhenTheSettingAsks) {
  // Missing, and of another type: the failed texture stays 0.
  const char16_t text[] = u"1";
  for (int round = 0; round < 2; ++round) {
    if (round == 1) WriteSetting(REG_SZ, text, sizeof text);
    ForgetShowFailedImageSetting();
    Ask();
    EXPECT_NE(pending, 0u);
    EXPECT_EQ(failed, 0u) << round;
  }
  const uint32_t first = pending;
  Ask();
  EXPECT_EQ(pending, first);  // made once

  const DWORD on = 1;
  WriteSetting(REG_DWORD, &on, sizeof on);
  ForgetShowFailedImageSetting();
  Ask();
  EXPECT_EQ(pending, first);
  ASSERT_NE(failed, 0u);
  EXPECT_NE(failed, pending);

  // The red cross: red on its diagonals, not red between them.
  const render_test::Pixels cross = Show(failed, "placeholder_failed");
  const int h = kHeight;
  for (int d : {30, 60, 90}) {
    const uint8_t* onDiagonal = cross.At(d, h - 1 - d);
    EXPECT_GT(onDiagonal[0], 150) << d;
    EXPECT_LT(onDiagonal[1], 100) << d;
  }
  const uint8_t* between = cross.At(60, h - 1 - 10);
  EXPECT_FALSE(between[0] > 150 && between[1] < 100);
  // The clock differs from the cross.
  const render_test::Pixels clock = Show(pending, "placeholder_pending");
  EXPECT_NE(std::vector<uint8_t>(clock.At(30, h - 31), clock.At(30, h - 31) + 3),
            std::vector<uint8_t>(cross.At(30, h - 31), cross.At(30, h - 31) + 3));
  ForgetShowFailedImageSetting();
}

}  // namespace
