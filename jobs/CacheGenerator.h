#pragma once
// CacheGenerator: the cache generation job object (class map name "SceneCacheGenerator").
// So far a creatable COM object that answers IUnknown and IClassID; its
// interfaces come with the work on its subsystem.
#include "framework/Unknown.h"

inline constexpr CLSID CLSID_CacheGenerator = MakeGuid("DF70D84E-D556-454F-B416-E926A2BFF410");

class CacheGenerator : public velmar::Unknown {
 public:
  explicit CacheGenerator(IUnknown* outer = nullptr);
  ~CacheGenerator() override;

  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;
};
