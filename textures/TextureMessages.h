#pragma once
// Problem reports of the texture code, through the message operation of the
// system utilities object (one object per message).
#include <cstdarg>

void ReportTextureMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
