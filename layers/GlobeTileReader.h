#pragma once
// GlobeTileReader: reads globe tiles of a layer without a display. It keeps
// the layer, finds the layer's tile source and forwards tile reads to it with
// the first stored parameter; it persists the layer and both parameters.
//
// Persisted form (little-endian): i16 version (the save version for the
// stream's document release: -1 for releases before 3, else 1), u32 param1,
// u32 param2, the layer as an object (SaveObject). Loading accepts a version
// of 1 or less.
#include "framework/Unknown.h"
#include "layers/IGlobeTileReader.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/DocumentVersionSupport.h"

inline constexpr CLSID CLSID_GlobeTileReader = MakeGuid("B2112C59-58B7-4F1B-9384-0FE381280C74");

class GlobeTileReader : public velmar::Unknown,
                        public IGlobeTileReader,
                        public IPersistStream,
                        public IDocumentVersionSupport {
 public:
  static constexpr ULONG kNotSet = 0xFFFFFFFF;

  explicit GlobeTileReader(IUnknown* outer = nullptr);
  ~GlobeTileReader() override;

  VELMAR_DELEGATING_UNKNOWN
  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override;
  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;

  // IGlobeTileReader
  HRESULT putref_TileSource(IUnknown* layer, uint32_t param1, uint32_t param2) override;
  HRESULT ReadTile(uint32_t face, uint32_t level, int32_t row, uint32_t column, VARIANT* tile) override;
  HRESULT get_Param1(uint32_t* param1) override;
  HRESULT get_Param2(uint32_t* param2) override;

  // IPersistStream
  HRESULT IsDirty() override { return S_OK; }
  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clearDirty) override;
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override;

  // IDocumentVersionSupport
  HRESULT IsSupported(LONG release, VARIANT_BOOL* supported) override;
  HRESULT GetDefaultVersion(LONG* release) override;

 private:
  void SetTileSource(IUnknown* source);
  void SetLayer(IUnknown* layer);

  IUnknown* m_layer = nullptr;
  IUnknown* m_tileSource = nullptr;  // the layer's IGlobeTileSource
  ULONG m_param1 = kNotSet;
  ULONG m_param2 = kNotSet;
};
