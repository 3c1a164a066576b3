/*
 * Supplies the do-nothing defaults; since both getters leave the output pointer as it was, callers
 * set it to null beforehand.
 */
#include "datasources/rasterized/DtDataSource.h"

#include "datasources/rasterized/DataSourceTransformer.h"

DtDataSource::~DtDataSource() { delete transformer; }

bool DtDataSource::DrawArea(uint8_t*, uint8_t*, bool, int, int, int, double, double, double, double) { return false; }

void DtDataSource::GetSpatialReferenceSource(ISpatialReference**) {}

void DtDataSource::GetExtentSource(IEnvelope**) {}
