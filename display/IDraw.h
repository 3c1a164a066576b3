#pragma once
#include "display/DisplayTypes.h"
#include "platform/objectmodel/Display.h"
