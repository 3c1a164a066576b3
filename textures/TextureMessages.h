#pragma once
// Problem reports of the texture code, through the message operation of the
// system utilities object (one object per message).
#include <cstdarg>

#include "platform/com/ComTypes.h"

void ReportTextureMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether the object answers the cooking host's interface.
bool AnswersCookingHost(IUnknown* object);
