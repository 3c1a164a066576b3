#pragma once
// The settings switch "Use Generic Rasterization for RasterCatalogs" (a
// DWORD of the current user's settings key), read by the data source factory
// and by the rasterizing sources for raster catalog layers.
#include <cstdint>

// The value, or -1 when the key cannot be opened (nothing is written then).
// A missing value, or one of another type, is written back as 0 and reads 0.
long GenericRasterizationValue();

// A DWORD of the settings key: -1 when the key cannot be opened; a missing
// value, or one of another type, is written back as missingValue and reads so.
long SettingsDwordValue(const char16_t* name, uint32_t missingValue);
