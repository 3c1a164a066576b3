#pragma once
// Spatial reference strings of the form authority:code ("EPSG:4326").
#include <cstdint>

#include "platform/com/ComTypes.h"

// The code of an authority and a code joined by ':' (or ' '): the second
// token read as a signed decimal integer (its leading digits, 0 when there
// are none); "NONE" (any case), a missing token or an empty string give 0.
// For the authority "CRS" (any case) 27 gives 4267, 83 4269, 84 4326 and
// every other code 0. Takes ownership of text and frees it.
int32_t ParseAuthorityCode(BSTR text);
