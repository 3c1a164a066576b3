#pragma once
#include "display/DisplayTypes.h"

// The callbacks through which the multi-LOD tree handler reaches its display.
struct IMultiLODTree : IUnknown {
  NIMBREL_IID("31156412-6614-4523-8028-9028E8318CE3")
  virtual HRESULT WrapLayerDrawObject() = 0;  // 3
  virtual HRESULT ResetLayerDrawObject() = 0;  // 4
  virtual HRESULT AttachLODNode() = 0;  // 5
  virtual HRESULT GetLODNode() = 0;  // 6
  virtual HRESULT SetLevelThreshold() = 0;  // 7
  virtual HRESULT NormalizeLODNodes() = 0;  // 8
  virtual HRESULT SaveMultiLODData() = 0;  // 9
  virtual HRESULT LoadMultiLODData() = 0;  // 10
  virtual HRESULT SelectCurrentLODRoot(BSTR treeName, IUnknown* featureLayer, IUnknown* cancelTracker, bool flag) = 0;  // 11
  virtual HRESULT ResetNodeCount() = 0;  // 12
  virtual HRESULT Clear(LONG flags) = 0;  // 13
  virtual HRESULT SetProgressPosition() = 0;  // 14
  virtual HRESULT get_Cancelled() = 0;  // 15
  virtual HRESULT GetNullObject() = 0;  // 16
  virtual HRESULT SetTransparency() = 0;  // 17
  virtual HRESULT MLTNop18() = 0;  // 18 (S_OK, nothing done)
  virtual HRESULT BeginWireframe() = 0;  // 19
  virtual HRESULT EndWireframe() = 0;  // 20
  virtual HRESULT AddMultiLODLayer() = 0;  // 21
  virtual HRESULT BuildMLT() = 0;  // 22
  virtual HRESULT SetProgressMessage() = 0;  // 23
  virtual HRESULT ShowLayer() = 0;  // 24
  virtual HRESULT HideLayer() = 0;  // 25
  virtual HRESULT GetLODNodeSizes() = 0;  // 26
  virtual HRESULT MLTOp27() = 0;  // 27
  virtual HRESULT MLTOp28() = 0;  // 28
  virtual HRESULT MLTOp29() = 0;  // 29
  virtual HRESULT MLTOp30() = 0;  // 30
  virtual HRESULT MLTOp31() = 0;  // 31
  virtual HRESULT MLTOp32() = 0;  // 32
  virtual HRESULT MLTOp33() = 0;  // 33
  virtual HRESULT MLTOp34() = 0;  // 34
  virtual HRESULT MLTOp35() = 0;  // 35
  virtual HRESULT MLTOp36() = 0;  // 36
  virtual HRESULT ProcessCommand() = 0;  // 37
  virtual HRESULT ConvertNodeTextureToDDS() = 0;  // 38
  virtual HRESULT Cancel() = 0;  // 39
  virtual HRESULT OutputFeatureNode() = 0;  // 40
  virtual HRESULT CountLeafNode() = 0;  // 41
  virtual HRESULT SetMLTDataWriter() = 0;  // 42
  virtual HRESULT CompressTextureToDDS() = 0;  // 43
  virtual HRESULT CompressTextureDXT() = 0;  // 44
  virtual HRESULT CompressTextureETC2() = 0;  // 45
  virtual HRESULT SetSceneLayerJSON() = 0;  // 46
  virtual HRESULT GetSceneLayerJSON() = 0;  // 47
  virtual HRESULT CompressPBRTexturesBasis() = 0;  // 48
};
