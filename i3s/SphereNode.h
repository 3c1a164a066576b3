#pragma once
// The node values are the multi-LOD tree library's own records.
#include "platform/arborell/SphereNode.h"
