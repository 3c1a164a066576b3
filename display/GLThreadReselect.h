#pragma once
// The GL thread's re-select job for tile data sources: the job's argument
// {u32 count, pointer to count 32-bit ids} re-applied to a source's
// selection (ZyrDataSource::ReapplySelection). Sources that are not tile
// data sources are left alone.
#include <cstdint>

class vozDataSource;

struct GLThreadSelection {
  uint32_t count;
  const int32_t* ids;
};

void ReselectSourceOnGLThread(vozDataSource* source, void* argument);

// Makes it the GL thread's handler of re-select jobs.
void InstallGLThreadReselectHandler();
