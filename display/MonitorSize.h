#pragma once
// The physical resolution of the monitor a device context shows, in dots
// per inch, for the map scales of the frame. The monitor's size comes from
// the settings ("Software\VELMAR\Pellidor\Settings\Monitor", "Width" and
// "Height" in millimetres), read once per process; without it the device's
// logical resolution counts. A resolution of 0 becomes 300.
#include "platform/windows/WinTypes.h"

int GetMonitorWidth(HDC dc);
int GetMonitorHeight(HDC dc);
// Forgets the size read, so that the next call reads the settings again.
void ResetMonitorSizeForTests();
