// The partial update of an existing scene layer cache.
#include "jobs/CacheGenerator.h"

HRESULT CacheGenerator::PartialUpdate(MLT::MLT_DataReadWriterParams*, LONG*, LONG*, IFeatureClass*, String) { return E_NOTIMPL; }
