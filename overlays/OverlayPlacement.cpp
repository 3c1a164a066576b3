/*
 * Works out where an overlay's rectangle goes in a device-pixel frame, how big a text box may get
 * and how much pictures grow. The placement and size functions are plain arithmetic on their
 * arguments: real values are rounded through NearestInt, and sums that could leave 32 bits are
 * taken wider and saturated. The only shared state is the enlargement divisor, read from the
 * registry on the first call of EnlargementDivisor and kept behind a mutex. EnlargeSize takes the
 * divisor as an argument and touches none of that state.
 */
#include "overlays/OverlayPlacement.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "framework/SettingsKey.h"
#include "platform/windows/Registry.h"

namespace nimbrel::overlays {

LONG NearestInt(double x) {
  // Values beyond the 32-bit range (absurd frames or resolutions) saturate.
  const double r = x >= 0 ? x + 0.5 : x - 0.5;
  // Checked before the cast, because converting a double outside the range of LONG is undefined.
  if (r >= 2147483647.0) return 2147483647;
  if (r <= -2147483648.0) return LONG(-2147483647 - 1);
  // The cast drops the fraction, so with the half already added 2.5 gives 3 and -2.5 gives -3.
  return LONG(r);
}

// A 1000 x 800 frame at 96 dpi gives 500 x 200, since 500 lies between the limits 144 and 1152. A
// frame 200 wide gives 144: the lower limit wins over half the frame.
void TextBoxLimits(const RECT& frame, double dpi, LONG* maxWidth, LONG* maxHeight) {
  const double fw = double(frame.right) - double(frame.left);
  const double fh = double(frame.bottom) - double(frame.top);
  *maxWidth = std::max(NearestInt(1.5 * dpi), std::min(NearestInt(0.5 * fw), NearestInt(12.0 * dpi)));
  *maxHeight = NearestInt(0.25 * fh);
}

RECT PlaceOverlay(LONG anchor, LONG sx, LONG sy, const RECT& frame, double dpi, const DecorationOffsets& d,
                  const RECT* clip) {
  RECT r{0, 0, 0, 0};
  if (anchor < 0 || anchor > 8) return r;
  // At 96 dpi this is 0.67, rounded to 1; below 72 dpi the margin rounds to 0.
  const LONG m = NearestInt(dpi * 0.5 / 72.0);
  // Codes run row by row from the top left: 5 is column 2, row 1, the right edge at mid-height.
  const int column = anchor % 3, row = anchor / 3;
  // 64-bit arithmetic: a huge picture in a frame near the 32-bit edge must
  // not overflow; the result saturates.
  auto clamp = [](long long v) { return LONG(std::clamp<long long>(v, -2147483647LL - 1, 2147483647LL)); };
  if (column == 0) {
    r.left = clamp((long long)frame.left + m);
    r.right = clamp((long long)r.left + sx);
  } else if (column == 1) {
    // Summed as doubles so that large edges cannot overflow. An overlay 50 wide in a frame from 0
    // to 101 starts at 25.5, rounded to 26.
    r.left = NearestInt((double(frame.left) + double(frame.right)) * 0.5 - sx * 0.5);
    r.right = clamp((long long)r.left + sx);
  } else {
    // The far edge is fixed first and the near one derived from it, so an overlay too wide for the
    // frame sticks out on the left.
    r.right = clamp((long long)frame.right - m);
    r.left = clamp((long long)r.right - sx);
  }
  if (row == 0) {
    r.top = clamp((long long)frame.top + m);
    r.bottom = clamp((long long)r.top + sy);
  } else if (row == 1) {
    r.top = NearestInt((double(frame.top) + double(frame.bottom)) * 0.5 - sy * 0.5);
    r.bottom = clamp((long long)r.top + sy);
  } else {
    r.bottom = clamp((long long)frame.bottom - m);
    r.top = clamp((long long)r.bottom - sy);
  }
  // Frame decorations shift an overlay at an edge by their gaps.
  double columnTest = 0, rowTest = 0;
  if (column == 0) columnTest = d.line + (d.gapX < 0 ? 1 : 0);
  if (column == 2) columnTest = (d.gapX > 0 ? 1 : 0) - d.line;
  if (row == 0) rowTest = (d.gapY > 0 ? 1 : 0) + d.line;
  if (row == 2) rowTest = (d.gapY < 0 ? 1 : 0) - d.line;
  // The tests stay 0 in the centre column and row, so decorations do not move a centred overlay
  // along that axis. A positive gapX moves it left, a positive gapY down.
  const LONG dx = NearestInt(columnTest != 0 ? -d.gapX : 0.0);
  const LONG dy = NearestInt(rowTest != 0 ? d.gapY : 0.0);
  r.left = clamp((long long)r.left + dx);
  r.right = clamp((long long)r.right + dx);
  r.top = clamp((long long)r.top + dy);
  r.bottom = clamp((long long)r.bottom + dy);
  if (clip != nullptr && clip->right > clip->left && clip->bottom > clip->top) {
    // The comparisons are inclusive: a rectangle that only touches the clip's edge still meets it.
    const bool meets = clip->left <= r.right && clip->right >= r.left && clip->bottom >= r.top && clip->top <= r.bottom;
    if (!meets) return RECT{0, 0, 0, 0};
    r.left = clamp((long long)r.left - frame.left);
    r.right = clamp((long long)r.right - frame.left);
    r.top = clamp((long long)r.top - clip->top);
    r.bottom = clamp((long long)r.bottom - clip->top);
  }
  return r;
}

namespace {
constexpr char16_t kEnlargeValue[] = u"EnlargeLogoCreditBitmap";
std::mutex divisorMutex;
bool divisorRead = false;
DWORD divisor = 0;

DWORD ReadDivisor() {
  HKEY key = nullptr;
  if (velmar::OpenSettingsKey(&key, false) != ERROR_SUCCESS || key == nullptr) return 0;
  DWORD type = 0, value = 0, size = sizeof(value);
  // A value longer than the four bytes offered fails with another status than "not found", so it
  // is neither overwritten nor used.
  const LONG status = RegQueryValueExW(key, kEnlargeValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  DWORD result = 0;
  if (status == ERROR_FILE_NOT_FOUND) {
    // Only a missing value is created; a value of another type or size is
    // the user's and stays as it is (read as 0).
    const DWORD zero = 0;
    RegSetValueExW(key, kEnlargeValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof(zero));
  } else if (status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(value)) {
    // The divisor works inversely, so the cap sets a least growth: a setting of 10 becomes 4 and
    // still adds a quarter.
    result = std::min<DWORD>(value, 4);
  }
  RegCloseKey(key);
  return result;
}
}  // namespace

DWORD EnlargementDivisor() {
  std::lock_guard<std::mutex> lock(divisorMutex);
  if (!divisorRead) {
    // Set before the read so that a failed read, which gives 0, is also kept and not tried again.
    divisorRead = true;
    divisor = ReadDivisor();
  }
  return divisor;
}

void ResetEnlargementDivisorForTests() {
  std::lock_guard<std::mutex> lock(divisorMutex);
  divisorRead = false;
  divisor = 0;
}

void EnlargeSize(DWORD d, LONG* width, LONG* height) {
  if (d == 0) return;
  auto grow = [d](LONG v) {
    // With d = 4, 101 grows by 25.25, truncated to 25, and gives 126. With d = 1 the size doubles,
    // hence the 64-bit sum.
    const long long grown = (long long)v + (long long)(v * (1.0 / d));
    return LONG(std::clamp<long long>(grown, -2147483647LL - 1, 2147483647LL));
  };
  *width = grow(*width);
  *height = grow(*height);
}

}  // namespace nimbrel::overlays
