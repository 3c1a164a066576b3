/*
 * Turns two registry settings into the table of transparency values that a texture fade steps
 * through. ReadTreeTransition takes each value from ReadSetting, which falls back to a default,
 * and then fills the table; GetTreeTransition runs that once behind call_once and hands each
 * caller the same object.
 */
#include "render/cachetree/TreeTransition.h"

#include <cmath>
#include <mutex>

#include "framework/SettingsKey.h"
#include "platform/windows/Registry.h"

namespace {

// A REG_DWORD setting within [low, high]; otherwise the default stays and is
// written back: the default when the value is missing or unreadable, else
// the bytes the query returned.
DWORD ReadSetting(HKEY key, const char16_t* name, DWORD low, DWORD high, DWORD fallback) {
  if (!key) return fallback;
  BYTE bytes[4] = {};
  DWORD type = 0, size = sizeof bytes;
  const LONG status = RegQueryValueExW(key, reinterpret_cast<LPCWSTR>(name), nullptr, &type, bytes, &size);
  DWORD value = 0;
  // The highest byte goes in first, so the stored bytes 31 00 00 00 (hex) give 49.
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[i];
  if (status == ERROR_SUCCESS && type == REG_DWORD && size == 4 && value >= low && value <= high) return value;
  if (status != ERROR_SUCCESS) {
    for (int i = 0; i < 4; ++i) bytes[i] = BYTE(fallback >> (8 * i));
  }
  RegSetValueExW(key, reinterpret_cast<LPCWSTR>(name), 0, REG_DWORD, bytes, sizeof bytes);
  return fallback;
}

}  // namespace

// With the defaults N = 32 and m = 0.49, 0.36 x 32 / 0.87 is 13.24, cut to 13, so the step is 19,
// where the table holds about 0.483.
int TreeTransition::MinimumStep() const { return steps - int(std::trunc((minimum - 0.13) * steps / 0.87)); }

TreeTransition ReadTreeTransition() {
  TreeTransition t;
  HKEY key = nullptr;
  if (velmar::OpenSettingsKey(&key, true) != ERROR_SUCCESS) key = nullptr;
  t.steps = int(ReadSetting(key, u"Skyvane: Number of transparent transition steps", 1, 32, 32));
  t.minimum = ReadSetting(key, u"Skyvane: Minimum transition transparency", 5, 100, 49) / 100.0;
  if (key) RegCloseKey(key);
  for (int i = 0; i <= t.steps; ++i) t.table[i] = float((t.steps - i) * 0.87 / t.steps + 0.13);
  t.table[0] = 1.0f;
  return t;
}

const TreeTransition& GetTreeTransition() {
  static std::once_flag once;
  static TreeTransition transition;
  std::call_once(once, [] { transition = ReadTreeTransition(); });
  return transition;
}
