#pragma once
// The globe engine: everything its callers include.
#include "platform/orbicon/CubeFaces.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/orbicon/EngineTypes.h"
#include "platform/orbicon/Fonts.h"
#include "platform/orbicon/Manager.h"
#include "platform/orbicon/Scene.h"
