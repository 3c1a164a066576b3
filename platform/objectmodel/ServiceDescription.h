#pragma once
// Service layers as the data sources test them (ours): a layer that draws
// from a service answers IServiceLayer and hands out the service's
// description, whose list of supported spatial reference strings
// ("EPSG:4326", "EPSG:NONE", ...) tells what the service can deliver.
#include "platform/com/ComTypes.h"

struct IServiceDescription : IUnknown {
  NIMBREL_IID("C41D7A21-2E6B-4F90-8A3C-5B7E9D1F2A41")
  virtual HRESULT get_SupportedSpatialReferenceCount(LONG* count) = 0;               // 3
  virtual HRESULT get_SupportedSpatialReference(LONG index, BSTR* text) = 0;         // 4
};

struct IServiceLayer : IUnknown {
  NIMBREL_IID("C41D7A22-2E6B-4F90-8A3C-5B7E9D1F2A41")
  // 3: null and S_FALSE when the service has no description.
  virtual HRESULT get_ServiceDescription(IServiceDescription** description) = 0;
};
