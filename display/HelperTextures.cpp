// The two placeholder textures the engine draws for tiles still loading and
// for tiles that failed, made once from the library's image resources.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "display/EngineCallbacks.h"
#include "display/HelperTextures.h"
#include "display/Skyvane.h"
#include "framework/SettingsKey.h"
#include "platform/opengl/GL.h"
#include "platform/plinthos/Resources.h"
#include "platform/windows/Registry.h"

namespace {

// Guards the two values below, so that threads asking at the same time share one registry read.
std::mutex g_showFailedMutex;
bool g_showFailedRead = false;
int32_t g_showFailed = 0;

// "ShowFailedImage", read once per process and never written: a value of
// another type counts as missing.
int32_t ShowFailedImage() {
  std::lock_guard<std::mutex> guard(g_showFailedMutex);
  if (!g_showFailedRead) {
    // Set before the read, so that a missing key or value is remembered as 0 as well and not
    // looked up again.
    g_showFailedRead = true;
    g_showFailed = 0;
    HKEY key = nullptr;
    const String path = MapRegistryKeyPath(kSettingsKeyPath);
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
      DWORD type = 0, value = 0, size = sizeof value;
      if (RegQueryValueExW(key, u"ShowFailedImage", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
              ERROR_SUCCESS &&
          type == REG_DWORD && size == sizeof value) {
        g_showFailed = int32_t(value);
      }
      RegCloseKey(key);
    }
  }
  return g_showFailed;
}

// A mipmapped DXT3 texture of the resource image, every pixel at alpha 128;
// 0 when the image cannot be had.
uint32_t MakePlaceholder(UINT resourceId, GLint maxTextureSize) {
  const nimbrel::plinthos::ImageResource* image = nimbrel::plinthos::LoadImageResourcePixels(resourceId);
  // The byte count must match because gluBuild2DMipmaps below reads width * height * 4 bytes
  // through a bare pointer; a shorter buffer would be read past its end.
  if (image == nullptr || image->width <= 0 || image->height <= 0 ||
      image->bgra.size() != size_t(image->width) * size_t(image->height) * 4) {
    return 0;
  }
  // A copy, since the alpha bytes are overwritten and the resource image is const.
  std::vector<uint8_t> pixels = image->bgra;
  // Alpha is the fourth byte of each BGRA pixel, so indexes 3, 7, 11 and so on are set; 128 of 255
  // is about half opaque.
  for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 128;
  // The highest mipmap level follows from the longer side, capped at the GL limit: 256 x 128 with
  // a limit of 4096 gives side 256 and levels 8, that is levels 0 to 8 down to 1 x 1.
  const double side = std::min<double>(maxTextureSize > 0 ? maxTextureSize : 1, std::max(image->width, image->height));
  const int levels = side > 1.0 ? int(std::floor(std::log2(side))) : 0;
  GLuint texture = 0;
  glGenTextures(1, &texture);
  if (texture == 0) return 0;
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  const GLfloat border[4] = {0, 0, 0, 0};
  glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, levels);
  // Automatic generation stays off because gluBuild2DMipmaps builds and uploads the levels itself.
  glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, GL_FALSE);
  gluBuild2DMipmaps(GL_TEXTURE_2D, GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, image->width, image->height, GL_BGRA,
                    GL_UNSIGNED_BYTE, pixels.data());
  return texture;
}

}  // namespace

// Only the setting is read again: a failed-tile texture that already exists is still handed out,
// even when the setting has become 0.
void ForgetShowFailedImageSetting() {
  std::lock_guard<std::mutex> guard(g_showFailedMutex);
  g_showFailedRead = false;
}

// Needs a current GL context while a texture is still to be made. Either out pointer may be null.
void GetHelperTexturesCallback(uint32_t* pendingTexture, uint32_t* failedTexture) {
  // References to the stored names, so that assigning below keeps a new texture for later calls.
  uint32_t& pending = Skyvane::PlaceholderTexture(0);
  uint32_t& failed = Skyvane::PlaceholderTexture(1);
  auto answer = [&] {
    if (pendingTexture != nullptr) *pendingTexture = pending;
    if (failedTexture != nullptr) *failedTexture = failed;
  };
  if (pending != 0 && failed != 0) return answer();
  GLint maxTextureSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize);
  if (pending == 0) {
    pending = MakePlaceholder(nimbrel::plinthos::kResPendingImage, maxTextureSize);
    // Neither out is written on failure, and the stored name stays 0, so the next call tries
    // again.
    if (pending == 0) return;
  }
  if (failed == 0) {
    // With the setting at 0 the pending texture is still answered, and the failed one as 0.
    if (ShowFailedImage() == 0) return answer();
    failed = MakePlaceholder(nimbrel::plinthos::kResFailedImage, maxTextureSize);
    if (failed == 0) return;
  }
  answer();
}
