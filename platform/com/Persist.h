#pragma once
// Persistence interfaces: an object that saves itself into a stream and is
// made again from its class id and that stream.
#include "platform/com/ComTypes.h"

struct IPersist : IUnknown {
  NIMBREL_IID("0000010C-0000-0000-C000-000000000046")
  virtual HRESULT GetClassID(CLSID* pClassID) = 0;
};

struct IPersistStream : IPersist {
  NIMBREL_IID("00000109-0000-0000-C000-000000000046")
  virtual HRESULT IsDirty() = 0;  // S_OK when changed since the last save, else S_FALSE
  virtual HRESULT Load(IStream* pStm) = 0;
  virtual HRESULT Save(IStream* pStm, BOOL fClearDirty) = 0;
  virtual HRESULT GetSizeMax(ULARGE_INTEGER* pcbSize) = 0;
};

struct IPersistStreamInit : IPersist {
  NIMBREL_IID("7FD52380-4E07-101B-AE2D-08002B2EC713")
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(IStream* pStm) = 0;
  virtual HRESULT Save(IStream* pStm, BOOL fClearDirty) = 0;
  virtual HRESULT GetSizeMax(ULARGE_INTEGER* pCbSize) = 0;
  virtual HRESULT InitNew() = 0;
};

using LPPERSISTSTREAM = IPersistStream*;
inline constexpr IID IID_IPersist = IPersist::kIID;
inline constexpr IID IID_IPersistStream = IPersistStream::kIID;
inline constexpr IID IID_IPersistStreamInit = IPersistStreamInit::kIID;
