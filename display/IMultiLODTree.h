/*
 * Declares the callback table through which tree building, node storage, texture compression and
 * progress reporting reach the display. Nodes are mostly addressed by a 64-bit id instead of a
 * pointer; a block is read with a getter that returns size and address together, and written with
 * the matching setter. Because a getter's block lasts only until the next node data call, a caller
 * that needs two blocks at once copies the first before asking for the second.
 */
#pragma once
#include <cstdint>

#include "display/DisplayTypes.h"
#include "platform/arborell/SphereNode.h"
#include "platform/arborell/TextureBuffers.h"

namespace MLT {
// A forward declaration is enough, since the interface passes the writer only by pointer.
class MLT_DataReadWriter;
}

// The callbacks through which the multi-LOD tree handler reaches its display.
// Node data sizes are in bytes; getters hand out the library's own block,
// valid until the next node data call.
struct IMultiLODTree : IUnknown {
  // Callers reach the methods by position, after the three slots of IUnknown. Inserting, removing
  // or reordering a method shifts the later ones and breaks code built against the old order.
  NIMBREL_IID("31156412-6614-4523-8028-9028E8318CE3")
  virtual HRESULT WrapLayerDrawObject(IUnknown* layer) = 0;  // 3
  virtual HRESULT ResetLayerDrawObject(IUnknown* layer) = 0;  // 4
  virtual HRESULT AttachLODNode(MLT::SphereNode* node) = 0;  // 5
  virtual HRESULT GetLODNode(int64_t id, MLT::SphereNode** node) = 0;  // 6
  virtual HRESULT SetLevelThreshold(LONG level, double threshold) = 0;  // 7
  virtual HRESULT NormalizeLODNodes(LONG value) = 0;  // 8
  virtual HRESULT SaveMultiLODData(BSTR path) = 0;  // 9
  virtual HRESULT LoadMultiLODData(BSTR path) = 0;  // 10
  virtual HRESULT SelectCurrentLODRoot(BSTR treeName, IUnknown* featureLayer, IUnknown* cancelTracker,
                                       VARIANT_BOOL flag) = 0;  // 11
  virtual HRESULT ResetNodeCount(IUnknown* featureClass) = 0;  // 12
  virtual HRESULT Clear(VARIANT_BOOL reinitialise) = 0;  // 13
  virtual HRESULT SetProgressPosition(LONG position, LONG maximum) = 0;  // 14
  virtual HRESULT get_Cancelled(VARIANT_BOOL* cancelled) = 0;  // 15
  virtual HRESULT GetNullObject(IUnknown** object) = 0;  // 16
  virtual HRESULT SetTransparency(IUnknown* object, LONG transparency) = 0;  // 17
  // Holds its place in the table so that BeginWireframe stays at slot 19.
  virtual HRESULT MLTNop18() = 0;  // 18 (S_OK, nothing done)
  virtual HRESULT BeginWireframe(float lineWidth, float pointSize) = 0;  // 19
  virtual HRESULT EndWireframe() = 0;  // 20
  // 21: AddLayer (layer, 3D properties, scene geometry node).
  virtual HRESULT AddMultiLODLayer(IUnknown* layer, IUnknown* properties3D, IUnknown* sceneNode) = 0;  // 21
  virtual HRESULT BuildMLT(IUnknown* featureLayer) = 0;  // 22
  virtual HRESULT SetProgressMessage(BSTR text, LONG itemCount) = 0;  // 23
  virtual HRESULT ShowLayer(IUnknown* layer) = 0;  // 24
  virtual HRESULT HideLayer(IUnknown* layer) = 0;  // 25
  // Sizes are signed 32-bit values although the id has 64 bits, so one block can hold at most
  // 2,147,483,647 bytes.
  virtual HRESULT GetLODNodeSizes(int64_t id, LONG* meshSize, LONG* textureSize, LONG* regionsSize,
                                  LONG* regionIDsSize, MLT::SphereNode** node) = 0;  // 26
  // The data pointer is const, so changes go through a setter and not in place. Each getter's
  // setter lies four slots further on: mesh 27 and 31, texture 28 and 32, regions 29 and 33,
  // region ids 30 and 34.
  virtual HRESULT GetLODNodeMeshData(int64_t id, LONG* size, const uint8_t** data) = 0;  // 27
  virtual HRESULT GetLODNodeTextureData(int64_t id, LONG* size, const uint8_t** data) = 0;  // 28
  virtual HRESULT GetLODNodeRegionsData(int64_t id, LONG* size, const uint8_t** data) = 0;  // 29
  virtual HRESULT GetLODNodeRegionIDsData(int64_t id, LONG* size, const uint8_t** data) = 0;  // 30
  virtual HRESULT SetLODNodeMeshData(int64_t id, LONG size, const uint8_t* data) = 0;  // 31
  virtual HRESULT SetLODNodeTextureData(int64_t id, LONG size, const uint8_t* data) = 0;  // 32
  virtual HRESULT SetLODNodeRegionsData(int64_t id, LONG size, const uint8_t* data) = 0;  // 33
  virtual HRESULT SetLODNodeRegionIDsData(int64_t id, LONG size, const uint8_t* data) = 0;  // 34
  virtual HRESULT SetLODNodeTextureDataDDS(int64_t id, LONG size, const uint8_t* data) = 0;  // 35
  virtual HRESULT put_PrintingExportingFlag(SHORT value) = 0;  // 36
  virtual HRESULT ProcessCommand(BSTR command, SHORT inProcess) = 0;  // 37
  virtual HRESULT ConvertNodeTextureToDDS(int64_t id) = 0;  // 38
  virtual HRESULT Cancel() = 0;  // 39
  virtual HRESULT OutputFeatureNode(IUnknown* feature, IUnknown* geometry, SHORT drape) = 0;  // 40
  virtual HRESULT CountLeafNode(float size, int64_t* count) = 0;  // 41
  virtual HRESULT SetMLTDataWriter(MLT::MLT_DataReadWriter* writer) = 0;  // 42
  // Size and data are results, buffers can be written by the call and texture is read-only input.
  // Slot 44 takes neither of the last two.
  virtual HRESULT CompressTextureToDDS(int64_t id, LONG* size, const uint8_t** data,
                                       MLT::TextureEncodeBuffers* buffers, const MLT::TextureInput* texture) = 0;  // 43
  virtual HRESULT CompressTextureDXT(int64_t id, LONG* size, const uint8_t** data) = 0;  // 44
  virtual HRESULT CompressTextureETC2(int64_t id, LONG* size, const uint8_t** data,
                                      MLT::TextureEncodeBuffers* buffers, const MLT::TextureInput* texture) = 0;  // 45
  virtual HRESULT SetSceneLayerJSON(BSTR name, IUnknown* json) = 0;  // 46
  virtual HRESULT GetSceneLayerJSON(BSTR name, IUnknown** json) = 0;  // 47
  // Takes the arguments of slots 43 and 45 plus a channel.
  virtual HRESULT CompressPBRTexturesBasis(int64_t id, LONG* size, const uint8_t** data,
                                           MLT::TextureEncodeBuffers* buffers, const MLT::TextureInput* texture,
                                           LONG channel) = 0;  // 48
};
