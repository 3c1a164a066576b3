/*
 * Checks how the handler holds COM layers and how its drawing side answers. A reference-counting
 * stub with two interfaces shows that layers are matched by object identity and that references
 * taken by the handler are given back. The second test walks a handler through setup, through
 * calls that draw or record nothing, and through the cleanup of its cooker context.
 */
#include <gtest/gtest.h>

#include "platform/arborell/MLTHandler.h"

namespace {

// A COM object whose second interface answers IUnknown with the first.
struct Layer : IUnknown {
  struct Other : IUnknown {
    Layer* owner;
    HRESULT QueryInterface(REFIID iid, void** ppv) override { return owner->QueryInterface(iid, ppv); }
    ULONG AddRef() override { return owner->AddRef(); }
    ULONG Release() override { return owner->Release(); }
  } other;
  // Starts at 1 for the test's own reference, so a later count of 1 means the handler holds none.
  ULONG refs = 1;
  Layer() { other.owner = this; }
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *ppv = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Nothing is deleted at zero: the layer lives on the test's stack, and its count is read after
  // the handler is gone.
  ULONG Release() override { return --refs; }
};

TEST(MLTHandler, LayersAreKeptByIdentityWithTheirTags) {
  Layer layer;
  {
    MLT::MLT_Handler handler(nullptr);
    EXPECT_TRUE(handler.AddLayer(&layer, nullptr, nullptr));
    EXPECT_FALSE(handler.AddLayer(&layer.other, nullptr, nullptr)) << "the same object through another interface";
    EXPECT_EQ(handler.GetLayerCount(), 1);
    int tag = 0;
    handler.SetPtrTag(&layer.other, &tag);
    EXPECT_EQ(handler.GetPtrTag(&layer), &tag);
    EXPECT_GT(layer.refs, 1u) << "held while added";
    EXPECT_TRUE(handler.Remove(&layer.other));
    EXPECT_FALSE(handler.Remove(&layer));
    EXPECT_EQ(layer.refs, 1u);
    // Added again and left in, so the handler's destructor has a reference to give back.
    handler.AddLayer(&layer, nullptr, nullptr);
  }
  EXPECT_EQ(layer.refs, 1u) << "released with the handler";
}

TEST(MLTHandler, DrawsAndRecordsNothingYet) {
  MLT::MLT_Handler handler(nullptr);
  EXPECT_TRUE(handler.HasCookerContext());
  EXPECT_NE(handler.GetCookerContextWindow(), nullptr);
  handler.Init(false);
  handler.InitFutures(nullptr);
  EXPECT_TRUE(handler.IsInitialised());
  EXPECT_EQ(handler.GetViewerCount(), 1);
  EXPECT_EQ(handler.Draw(nullptr, true), 0u);
  EXPECT_FALSE(handler.IsRecording());
  EXPECT_EQ(handler.SetVertexCount(3, false, false), 0);
  const double p[3] = {0, 0, 0};
  EXPECT_FALSE(handler.AddVertexTN(p, nullptr, nullptr, 0));
  EXPECT_FALSE(handler.RefreshSelection(nullptr, nullptr, 0));
  EXPECT_EQ(handler.SelectCurrentLODRoot(nullptr, nullptr, nullptr, false), S_FALSE);
  // The count is static and outlives a single handler, so the test compares with a value taken
  // just before the cleanup.
  const int cleanups = MLT::MLT_CookerContext::GetCleanupCount();
  handler.CleanupCookerContext();
  EXPECT_FALSE(handler.HasCookerContext());
  EXPECT_EQ(MLT::MLT_CookerContext::GetCleanupCount(), cleanups + 1);
  // The loading lock is usable from the start.
  EnterCriticalSection(&MLT::MLT_Handler::m_MLT_LoadingCriticalSection);
  LeaveCriticalSection(&MLT::MLT_Handler::m_MLT_LoadingCriticalSection);
}

}  // namespace
