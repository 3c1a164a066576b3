/*
 * Exposes engine-level objects behind the display, such as its manager and data library, beside
 * data set tables and progress readings. Some getters return raw class pointers, so both sides
 * must be built with the same class layouts.
 */
#pragma once
#include "display/DisplayTypes.h"

struct LayerInfo;
struct ILayerGlobeProperties;
struct IEnumLayer;

struct ISimpleSkyvaneImpl : IUnknown {
  NIMBREL_IID("5BCAE50F-0BFC-4EF2-A003-381F1AFAA53E")
  virtual HRESULT Initialize(IUnknown* scene) = 0;  // 3
  virtual HRESULT LoadDataSetTables(vozDataSet* dataSet, LayerInfo* record, IUnknown* layer) = 0;  // 4
  virtual HRESULT SaveDataSetTables() = 0;  // 5
  virtual HRESULT get_EngineManager(vozManager** manager) = 0;  // 6
  virtual HRESULT get_DataLibrary(DataLibrary** library) = 0;  // 7
  virtual HRESULT OpenCacheDataSet(BSTR cachePath, ILayerGlobeProperties* properties, IEnumLayer** result) = 0;  // 8
  virtual HRESULT SupportsDirectDraw(VARIANT_BOOL* supported) = 0;  // 9
  virtual HRESULT get_CurrentSymbolIndex(LONG* index) = 0;  // 10
  // The void pointer carries no type, so the caller's cast must match the stored object exactly.
  virtual HRESULT get_ObjectPointer(void** object) = 0;  // 11
  virtual HRESULT get_MultiLODHandler(void** handler) = 0;  // 12
  virtual HRESULT get_ProgressMessage(BSTR* message) = 0;  // 13
  virtual HRESULT get_ProgressPercent(LONG* percent) = 0;  // 14
};
