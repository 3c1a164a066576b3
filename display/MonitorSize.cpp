/*
 * Computes dots per inch by dividing a window's pixel count by a monitor size shared process-wide
 * under a mutex. Both getters go through ReadOnce, then hand their own axis to Resolution.
 */
#include "display/MonitorSize.h"

#include <cmath>
#include <mutex>

#include "platform/opengl/DeviceCaps.h"
#include "platform/opengl/Wgl.h"
#include "platform/plinthos/RegistryValues.h"
#include "platform/plinthos/Units.h"
#include "platform/windows/Registry.h"

namespace {

constexpr char16_t kMonitorKey[] = u"Software\\VELMAR\\Pellidor\\Settings\\Monitor";

struct MonitorInches {
  std::mutex mutex;
  bool read = false;
  double width = 0, height = 0;
};
MonitorInches& Inches() {
  static MonitorInches inches;
  return inches;
}

void ReadOnce(double* width, double* height) {
  MonitorInches& m = Inches();
  std::lock_guard<std::mutex> lock(m.mutex);
  // A separate flag marks the read, so absent settings, which give size 0, are not looked up again
  // on each call.
  if (!m.read) {
    m.width = ConvertUnits(GetRegInt(HKEY_CURRENT_USER, kMonitorKey, u"Width", 0), velmarMillimeters, velmarInches);
    m.height = ConvertUnits(GetRegInt(HKEY_CURRENT_USER, kMonitorKey, u"Height", 0), velmarMillimeters, velmarInches);
    m.read = true;
  }
  *width = m.width;
  *height = m.height;
}

int Resolution(HDC dc, double inches, int pixelsIndex, int logicalIndex) {
  int dpi = 0;
  // Only a device context tied to a window uses the monitor's size; memory and printer contexts
  // keep their logical resolution.
  if (inches != 0 && GetObjectType(dc) == OBJ_DC && WindowFromDC(dc) != nullptr) {
    // 1920 pixels over 508 mm, which is 20 inches, give 96.
    dpi = static_cast<int>(std::round(GetDeviceCaps(dc, pixelsIndex) / inches));  // half away from zero
  } else {
    dpi = GetDeviceCaps(dc, logicalIndex);
  }
  return dpi == 0 ? 300 : dpi;
}

}  // namespace

int GetMonitorWidth(HDC dc) {
  double width = 0, height = 0;
  ReadOnce(&width, &height);
  return Resolution(dc, width, HORZRES, LOGPIXELSX);
}

int GetMonitorHeight(HDC dc) {
  double width = 0, height = 0;
  ReadOnce(&width, &height);
  return Resolution(dc, height, VERTRES, LOGPIXELSY);
}

void ResetMonitorSizeForTests() {
  MonitorInches& m = Inches();
  std::lock_guard<std::mutex> lock(m.mutex);
  // Clearing the flag is enough, since the next read overwrites both sizes.
  m.read = false;
}
