#pragma once
// The base library Plinthos: everything its callers use, in one include.
#include "platform/plinthos/BString.h"
#include "platform/plinthos/ConversionErrors.h"
#include "platform/plinthos/CriticalSection.h"
#include "platform/plinthos/Geometry.h"
#include "platform/plinthos/Installation.h"
#include "platform/plinthos/Numbers.h"
#include "platform/plinthos/RegistryValues.h"
#include "platform/plinthos/Resources.h"
#include "platform/plinthos/ServerLogger.h"
#include "platform/plinthos/String.h"
#include "platform/plinthos/ThreadMutex.h"
#include "platform/plinthos/Utf8Util.h"
