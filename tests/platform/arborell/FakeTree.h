/*
 * Lets a test decide what a cook does: BuildMLT hands the layer to the function in build and
 * returns its result unchanged. The methods keep no state between calls, so a test only has to set
 * build before the cook starts. Reference counting has no effect on the object's life; whoever
 * creates it must keep it alive while others hold its pointer.
 */
#pragma once
// An IMultiLODTree whose cook entry runs a test's function; every other slot
// answers E_NOTIMPL.
#include <functional>

#include "display/IMultiLODTree.h"

namespace nimbrel::test {

// A pure virtual method added to IMultiLODTree needs an override here too, or the struct can no
// longer be instantiated.
struct FakeTree : IMultiLODTree {
  // Empty until a test sets it. The layer is passed on as a plain pointer with no reference added,
  // so a function that keeps it must take its own.
  std::function<HRESULT(IUnknown*)> build;
  // No other interface can be reached from this object, so code that uses it has to work through
  // the IMultiLODTree pointer it was given.
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // Both counts are fixed and Release never deletes, so the object can live on the stack or inside
  // a fixture.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT WrapLayerDrawObject(IUnknown*) override { return E_NOTIMPL; }
  HRESULT ResetLayerDrawObject(IUnknown*) override { return E_NOTIMPL; }
  HRESULT AttachLODNode(MLT::SphereNode*) override { return E_NOTIMPL; }
  // The node pointer is left unwritten, as are the out parameters of the other slots that answer
  // E_NOTIMPL. A caller must look at the result before it reads them.
  HRESULT GetLODNode(int64_t, MLT::SphereNode**) override { return E_NOTIMPL; }
  HRESULT SetLevelThreshold(LONG, double) override { return E_NOTIMPL; }
  HRESULT NormalizeLODNodes(LONG) override { return E_NOTIMPL; }
  HRESULT SaveMultiLODData(BSTR) override { return E_NOTIMPL; }
  HRESULT LoadMultiLODData(BSTR) override { return E_NOTIMPL; }
  HRESULT SelectCurrentLODRoot(BSTR, IUnknown*, IUnknown*, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT ResetNodeCount(IUnknown*) override { return E_NOTIMPL; }
  HRESULT Clear(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT SetProgressPosition(LONG, LONG) override { return E_NOTIMPL; }
  // Fails instead of reporting "not cancelled", so the caller's flag keeps the value it had before
  // the call.
  HRESULT get_Cancelled(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT GetNullObject(IUnknown**) override { return E_NOTIMPL; }
  HRESULT SetTransparency(IUnknown*, LONG) override { return E_NOTIMPL; }
  // Succeeds without doing anything, unlike its neighbours.
  HRESULT MLTNop18() override { return S_OK; }
  HRESULT BeginWireframe(float, float) override { return E_NOTIMPL; }
  HRESULT EndWireframe() override { return E_NOTIMPL; }
  HRESULT AddMultiLODLayer(IUnknown*, IUnknown*, IUnknown*) override { return E_NOTIMPL; }
  // The check matters because calling an empty std::function throws. A failure code returned by
  // build reaches the caller as it is, which lets a test drive the error path.
  HRESULT BuildMLT(IUnknown* layer) override { return build ? build(layer) : E_NOTIMPL; }
  HRESULT SetProgressMessage(BSTR, LONG) override { return E_NOTIMPL; }
  HRESULT ShowLayer(IUnknown*) override { return E_NOTIMPL; }
  HRESULT HideLayer(IUnknown*) override { return E_NOTIMPL; }
  HRESULT GetLODNodeSizes(int64_t, LONG*, LONG*, LONG*, LONG*, MLT::SphereNode**) override { return E_NOTIMPL; }
  HRESULT GetLODNodeMeshData(int64_t, LONG*, const uint8_t**) override { return E_NOTIMPL; }
  HRESULT GetLODNodeTextureData(int64_t, LONG*, const uint8_t**) override { return E_NOTIMPL; }
  HRESULT GetLODNodeRegionsData(int64_t, LONG*, const uint8_t**) override { return E_NOTIMPL; }
  HRESULT GetLODNodeRegionIDsData(int64_t, LONG*, const uint8_t**) override { return E_NOTIMPL; }
  HRESULT SetLODNodeMeshData(int64_t, LONG, const uint8_t*) override { return E_NOTIMPL; }
  HRESULT SetLODNodeTextureData(int64_t, LONG, const uint8_t*) override { return E_NOTIMPL; }
  HRESULT SetLODNodeRegionsData(int64_t, LONG, const uint8_t*) override { return E_NOTIMPL; }
  HRESULT SetLODNodeRegionIDsData(int64_t, LONG, const uint8_t*) override { return E_NOTIMPL; }
  HRESULT SetLODNodeTextureDataDDS(int64_t, LONG, const uint8_t*) override { return E_NOTIMPL; }
  HRESULT put_PrintingExportingFlag(SHORT) override { return E_NOTIMPL; }
  HRESULT ProcessCommand(BSTR, SHORT) override { return E_NOTIMPL; }
  HRESULT ConvertNodeTextureToDDS(int64_t) override { return E_NOTIMPL; }
  // Does not reach a running build function; a test that needs a cancelled cook has to return that
  // outcome from build.
  HRESULT Cancel() override { return E_NOTIMPL; }
  HRESULT OutputFeatureNode(IUnknown*, IUnknown*, SHORT) override { return E_NOTIMPL; }
  HRESULT CountLeafNode(float, int64_t*) override { return E_NOTIMPL; }
  HRESULT SetMLTDataWriter(MLT::MLT_DataReadWriter*) override { return E_NOTIMPL; }
  HRESULT CompressTextureToDDS(int64_t, LONG*, const uint8_t**, MLT::TextureEncodeBuffers*,
                               const MLT::TextureInput*) override {
    return E_NOTIMPL;
  }
  HRESULT CompressTextureDXT(int64_t, LONG*, const uint8_t**) override { return E_NOTIMPL; }
  HRESULT CompressTextureETC2(int64_t, LONG*, const uint8_t**, MLT::TextureEncodeBuffers*,
                              const MLT::TextureInput*) override {
    return E_NOTIMPL;
  }
  HRESULT SetSceneLayerJSON(BSTR, IUnknown*) override { return E_NOTIMPL; }
  HRESULT GetSceneLayerJSON(BSTR, IUnknown**) override { return E_NOTIMPL; }
  HRESULT CompressPBRTexturesBasis(int64_t, LONG*, const uint8_t**, MLT::TextureEncodeBuffers*,
                                   const MLT::TextureInput*, LONG) override {
    return E_NOTIMPL;
  }
};

}  // namespace nimbrel::test
