// The display's private and auxiliary slots: accessors and their null
// outs, the cooking mode, the video layer state and the image buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "DisplayTestSupport.h"
#include "layers/LayerInfo.h"
#include "platform/com/SafeArray.h"
#include "framework/ExportedClasses.h"
#include "platform/objectmodel/GraphicsSettings.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/Registration.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "render/OriginRelative.h"
#include "render/VectorContainers.h"

using namespace display_test;

namespace {

// A layer that answers only the video overlay interface, with a state of
// its own.
class VideoLayer final : public ILayerVideoOverlay {
 public:
  // The out pointer is nulled before the interface is looked up, so a refused query leaves null
  // and not an old value. Both accepted ids lead to the same pointer, which keeps the object's
  // identity stable.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != ILayerVideoOverlay::kIID) return E_NOINTERFACE;
    *ppv = static_cast<ILayerVideoOverlay*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Count() const { return refs_; }
  // The new count is taken into a local because the object may be deleted before the return. The
  // destructor is private, so a layer has to live on the heap and end here.
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT put_VideoState(const VARIANT*) override { return S_OK; }
  // Hands out a copy, so the receiver clears its own variant and the layer keeps the state until
  // its destructor.
  HRESULT get_VideoState(VARIANT* state) override { return VariantCopy(state, &own); }
  VARIANT own{};

 private:
  ~VideoLayer() { VariantClear(&own); }
  ULONG refs_ = 1;
};

// A byte array of n bytes 1, 2, 3 ... as a VARIANT.
VARIANT Bytes(int n) {
  VARIANT v;
  VariantInit(&v);
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(n));
  void* data = nullptr;
  SafeArrayAccessData(array, &data);
  // The bytes count from 1 so that a shifted or partial copy shows, and a zeroed target cannot
  // pass for a filled one. The caller owns the array and frees it with VariantClear.
  for (int i = 0; i < n; ++i) static_cast<uint8_t*>(data)[i] = static_cast<uint8_t>(i + 1);
  SafeArrayUnaccessData(array);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = array;
  return v;
}

class Auxiliary : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    sky = new Skyvane();
    sky->engineManager = new vozManager();
  }
  void TearDown() override { sky->GetNonDelegatingUnknown()->Release(); }
  // A record of the layer with a data set of its own.
  LayerInfo* AddRecord(IUnknown* layer) {
    auto* record = new LayerInfo();
    record->layer = layer;
    // The record gets a reference of its own. A test can then release its layer at the end while
    // the record still stands in the display until TearDown.
    layer->AddRef();
    record->dataSet = new vozDataSet(sky->engineManager, u"/nonexistent-cache");
    sky->layerRecords.Add(record);
    return record;
  }
  ScratchRegistry registry;
  Skyvane* sky = nullptr;
};

TEST_F(Auxiliary, AccessorsRefuseNullOutsAndStartAtTheirDefaults) {
  // 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so a getter that reports success without writing
  // its out value is caught.
  VARIANT_BOOL flag = 7;
  LONG value = 7;
  EXPECT_EQ(sky->get_CursorUpdating(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_FALSE);
  EXPECT_EQ(sky->get_CursorUpdateEnabled(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_TRUE);
  EXPECT_EQ(sky->get_AdminFlags(&value), S_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(sky->get_ActiveState(&value), S_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(sky->get_IsInternal(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_FALSE);
  // Starts at a non-null address for the same reason: the null seen below must have been written
  // by the getter.
  void* buffer = &value;
  EXPECT_EQ(sky->get_ImageBuffer(&buffer), S_OK);
  EXPECT_EQ(buffer, nullptr);  // nothing copied yet

  struct NullOut {
    const char* slot;
    HRESULT hr;
  } const cases[] = {
      {"get_CursorUpdating", sky->get_CursorUpdating(nullptr)},
      {"get_CursorUpdateEnabled", sky->get_CursorUpdateEnabled(nullptr)},
      {"get_AdminFlags", sky->get_AdminFlags(nullptr)},
      {"get_ActiveState", sky->get_ActiveState(nullptr)},
      {"OnDeactivate", sky->OnDeactivate(1, 0, 0, 0, nullptr)},
      {"get_IsInternal", sky->get_IsInternal(nullptr)},
      {"get_SceneGraph", sky->get_SceneGraph(nullptr)},
      {"get_VectorContainer", sky->get_VectorContainer(nullptr)},
      {"ForwardQuery", sky->ForwardQuery(nullptr)},
      {"FindVectorIndex", sky->FindVectorIndex(nullptr, &value)},
      {"get_ImageBuffer", sky->get_ImageBuffer(nullptr)},
  };
  // The calls were already made, in order, while the table was initialized; this loop compares the
  // results and names the slot that differs.
  for (const NullOut& c : cases) EXPECT_EQ(c.hr, E_POINTER) << c.slot;
}

TEST_F(Auxiliary, StoredFlagsAndObjectsComeBack) {
  VARIANT_BOOL flag = 0;
  sky->put_CursorUpdating(VARIANT_TRUE);
  sky->put_CursorUpdateEnabled(VARIANT_FALSE);
  sky->get_CursorUpdating(&flag);
  EXPECT_EQ(flag, VARIANT_TRUE);
  sky->get_CursorUpdateEnabled(&flag);
  EXPECT_EQ(flag, VARIANT_FALSE);

  auto* graph = new VideoLayer();
  EXPECT_EQ(sky->putref_SceneGraph(graph), S_OK);
  IUnknown* back = nullptr;
  EXPECT_EQ(sky->get_SceneGraph(&back), S_OK);
  EXPECT_EQ(back, static_cast<IUnknown*>(graph));
  // The getter returned a counted reference, which the caller has to give back. Left out, it would
  // also upset the exact counts checked for the listener below.
  back->Release();
  sky->putref_SceneGraph(nullptr);
  EXPECT_EQ(sky->get_SceneGraph(&back), S_OK);
  EXPECT_EQ(back, nullptr);

  // The listener is held until it is released.
  EXPECT_EQ(sky->putref_Listener(graph), S_OK);
  // Two references: the test's own and the listener's. The scene graph's was dropped when that
  // slot was set to null.
  EXPECT_EQ(graph->Count(), 2u);
  EXPECT_EQ(sky->ReleaseListener(), S_OK);
  EXPECT_EQ(graph->Count(), 1u);
  graph->Release();

  // The process-wide origin-relative switch of the drawing code.
  const int16_t saved = ::DrawOverlayMatrixFlag();
  sky->put_GlobalFlag(VARIANT_TRUE);
  EXPECT_EQ(::DrawOverlayMatrixFlag(), VARIANT_TRUE);
  // The switch is shared by the whole process, so the value found at the start is put back for
  // later tests.
  sky->put_GlobalFlag(saved);
}

TEST_F(Auxiliary, LayerRecordsAnswerByIdentityAndMissingOnesAreReported) {
  auto* shown = new VideoLayer();
  auto* other = new VideoLayer();
  LayerInfo* record = AddRecord(shown);
  VARIANT_BOOL has = 0;
  LONG index = 9;
  EXPECT_EQ(sky->get_HasLayerRecords(shown, &has), S_OK);
  EXPECT_EQ(has, VARIANT_TRUE);
  EXPECT_EQ(sky->FindVectorIndex(shown, &index), S_OK);
  EXPECT_EQ(index, 0);

  // The two lookups report a layer without a record differently: here it is a success code with
  // VARIANT_FALSE, while FindVectorIndex fails with E_INVALIDARG and sets the index to -1.
  EXPECT_EQ(sky->get_HasLayerRecords(other, &has), S_FALSE);
  EXPECT_EQ(has, VARIANT_FALSE);
  EXPECT_EQ(sky->FindVectorIndex(other, &index), E_INVALIDARG);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(sky->put_LayerAlphaThreshold(other, 0.5), S_FALSE);
  EXPECT_EQ(sky->put_LayerDistanceThresholds(other, 1.0, 2.0), S_FALSE);

  // Thresholds reach every view of the record; the shrink factor only with a far distance.
  auto* entry = new DataViewEntry();
  entry->view = new vozDataView(record->dataSet, nullptr);
  record->dataViews.Add(entry);
  EXPECT_EQ(sky->put_LayerAlphaThreshold(shown, 0.25), S_OK);
  EXPECT_DOUBLE_EQ(entry->view->GetAlphaThreshold(), 0.25);
  sky->navigationShrinkFactor = 0.5;
  EXPECT_EQ(sky->put_LayerDistanceThresholds(shown, 10.0, 0.0), S_OK);
  // With a far distance of 0 the view gets the neutral factor 1.0 although the display holds 0.5.
  // The next call passes 20 as the far distance, and the 0.5 goes through.
  EXPECT_DOUBLE_EQ(entry->view->GetNavigationShrinkFactor(), 1.0);
  EXPECT_EQ(sky->put_LayerDistanceThresholds(shown, 10.0, 20.0), S_OK);
  double nearD = 0, farD = 0;
  entry->view->GetDistanceThresholds(&nearD, &farD);
  EXPECT_DOUBLE_EQ(nearD, 10.0);
  EXPECT_DOUBLE_EQ(farD, 20.0);
  EXPECT_DOUBLE_EQ(entry->view->GetNavigationShrinkFactor(), 0.5);
  shown->Release();
  other->Release();
}

TEST_F(Auxiliary, CookingModeClearsTheContainersWhenItIsSwitchedOn) {
  VectorContainerList** internal = sky->recordHash.Lookup(0);
  ASSERT_NE(internal, nullptr);
  (*internal)->snapshots.push_back(new GCVertices(4));
  // The same vertices now stand in both containers, so emptying just one of them would leave the
  // other still naming them.
  sky->deferredDrawContainer.push_back((*internal)->snapshots.back());

  // The result tells the mode before the call, not whether the call worked: S_FALSE when it was
  // off and S_OK when it was on. So switching off gives S_OK the first time and S_FALSE the
  // second.
  EXPECT_EQ(sky->put_CookingMode(VARIANT_TRUE), S_FALSE);  // it was off
  EXPECT_TRUE((*internal)->snapshots.empty());
  EXPECT_TRUE(sky->deferredDrawContainer.empty());

  (*internal)->snapshots.push_back(new GCVertices(4));
  EXPECT_EQ(sky->put_CookingMode(VARIANT_TRUE), S_OK);  // already on: nothing cleared
  EXPECT_EQ((*internal)->snapshots.size(), 1u);
  EXPECT_EQ(sky->put_CookingMode(VARIANT_FALSE), S_OK);
  EXPECT_EQ(sky->put_CookingMode(VARIANT_FALSE), S_FALSE);
  EXPECT_EQ((*internal)->snapshots.size(), 1u);
}

TEST_F(Auxiliary, ToggleCustomModeTwoShowsTheDisplayAgain) {
  EXPECT_EQ(sky->ToggleCustomMode(2), S_OK);
  VARIANT_BOOL visible = 0;
  sky->get_Visible(&visible);
  EXPECT_EQ(visible, VARIANT_TRUE);
}

// The state handed to the display goes to the data set of the layer's
// record; a state the display does not hold comes from the layer.
TEST_F(Auxiliary, VideoLayerStateReachesTheDataSetAfterTheCallerFreedItsArray) {
  auto* layer = new VideoLayer();
  LayerInfo* record = AddRecord(layer);
  VARIANT state = Bytes(40);
  EXPECT_EQ(sky->put_VideoLayerState(state), S_OK);
  VariantClear(&state);  // the caller's array is gone
  EXPECT_EQ(sky->ApplyVideoLayerState(layer), S_OK);
  uint8_t got[vozDataSet::kVideoStateSize] = {};
  ASSERT_TRUE(record->dataSet->GetVideoOverlayState(got));
  // The target was zeroed and byte i must hold i + 1, so this proves that each byte arrived and in
  // its place, from a copy made before the caller's array was cleared.
  for (int i = 0; i < vozDataSet::kVideoStateSize; ++i) EXPECT_EQ(got[i], i + 1) << i;
  layer->Release();
}

TEST_F(Auxiliary, VideoLayerStateOfTheWrongFormIsRefused) {
  auto* layer = new VideoLayer();
  LayerInfo* record = AddRecord(layer);
  struct Case {
    const char* what;
    VARIANT value;
    HRESULT expected;
  };
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"state");
  VARIANT nullArray;
  VariantInit(&nullArray);
  nullArray.vt = VT_ARRAY | VT_UI1;
  nullArray.parray = nullptr;
  // 20 by 2 makes 40 elements, as many bytes as an accepted state has. It is therefore the number
  // of dimensions that gets this array refused, not its size.
  SAFEARRAYBOUND bounds[2] = {{20, 0}, {2, 0}};
  VARIANT twoDims;
  VariantInit(&twoDims);
  twoDims.vt = VT_ARRAY | VT_UI1;
  twoDims.parray = SafeArrayCreate(VT_UI1, 2, bounds);
  std::vector<Case> cases = {
      {"text", text, E_INVALIDARG},          {"null array", nullArray, E_INVALIDARG},
      {"two dimensions", twoDims, E_INVALIDARG}, {"39 bytes", Bytes(39), E_INVALIDARG},
      {"0 bytes", Bytes(0), E_INVALIDARG},
  };
  for (Case& c : cases) {
    // Storing accepts a variant of any of these forms; the form is checked when the state is
    // applied. A caller that looks at this result alone does not learn that the state is unusable.
    EXPECT_EQ(sky->put_VideoLayerState(c.value), S_OK) << c.what;
    EXPECT_EQ(sky->ApplyVideoLayerState(layer), c.expected) << c.what;
    EXPECT_FALSE(record->dataSet->GetHasVideoState()) << c.what;
    // The table holds plain copies of the variants, which share the string and arrays with the
    // locals above. Clearing the table's copy frees them once, and the locals must not be cleared
    // as well.
    VariantClear(&c.value);
  }
  layer->Release();
}

TEST_F(Auxiliary, VideoLayerStateComesFromTheLayerWithoutOneOfTheDisplay) {
  auto* layer = new VideoLayer();
  // 48 bytes are more than the 40 that suffice, and the longer array is accepted, whereas 39 bytes
  // are refused in the test above.
  layer->own = Bytes(48);
  auto* unknown = new VideoLayer();
  unknown->own = Bytes(40);
  LayerInfo* record = AddRecord(layer);
  EXPECT_EQ(sky->ApplyVideoLayerState(layer), S_OK);
  EXPECT_TRUE(record->dataSet->GetHasVideoState());
  // This layer has a usable state too, but without a record there is no data set to receive it,
  // which is reported as S_FALSE rather than as a failure.
  EXPECT_EQ(sky->ApplyVideoLayerState(unknown), S_FALSE);  // no record
  // An object that is no video layer: nothing to do.
  IUnknown* plain = sky->GetNonDelegatingUnknown();
  EXPECT_EQ(sky->ApplyVideoLayerState(plain), S_OK);
  EXPECT_EQ(sky->ApplyVideoLayerState(nullptr), S_OK);
  layer->Release();
  unknown->Release();
}

TEST_F(Auxiliary, CopyImageSizesBeyondTheBufferAreRefused) {
  std::vector<uint8_t> pixels(512 * 512 * 4, 0xAB);
  // Each side needs its own check, since a test of the product alone would let bad sizes through:
  // -1 times -1 is 1, and 65536 times 65536 wraps to 0 in 32 bits.
  struct Case {
    LONG width, height;
    HRESULT expected;
  } const cases[] = {
      {512, 512, E_FAIL},  // copied; the answer callers rely on
      {1, 1, E_FAIL},
      {513, 512, E_INVALIDARG},
      {0, 512, E_INVALIDARG},
      {512, 0, E_INVALIDARG},
      {-1, 512, E_INVALIDARG},
      {-1, -1, E_INVALIDARG},
      {65536, 65536, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    // Starts non-null so that the null expected after a copy is known to have been written. The
    // pixels are fetched through get_ImageBuffer instead.
    void* out = &pixels;
    EXPECT_EQ(sky->CopyImageToBuffer(pixels.data(), c.width, c.height, 0, &out), c.expected)
        << c.width << " x " << c.height;
    if (c.expected == E_FAIL) {
      EXPECT_EQ(out, nullptr);
    }
  }
  void* buffer = nullptr;
  sky->get_ImageBuffer(&buffer);
  ASSERT_NE(buffer, nullptr);
  // The last byte of the largest image still comes from the first copy: the 1 x 1 copy and the
  // refused calls after it neither cleared nor shrank the buffer.
  EXPECT_EQ(static_cast<uint8_t*>(buffer)[512 * 512 * 4 - 1], 0xAB);
}

TEST_F(Auxiliary, ProgressPercentOfDoneAndTotal) {
  LONG percent = -5;
  BSTR message = nullptr;
  ASSERT_EQ(sky->get_ProgressMessage(&message), S_OK);
  EXPECT_EQ(SysStringLen(message), 74u);  // blanks before the first step
  SysFreeString(message);
  EXPECT_EQ(sky->get_ProgressMessage(nullptr), E_POINTER);
  EXPECT_EQ(sky->get_ProgressPercent(nullptr), E_POINTER);
  struct Case {
    LONG done, total, expected;
  } const cases[] = {{0, 0, 0}, {5, 0, 0}, {1, -3, 0}, {1, 3, 33}, {2, 3, 66}, {3, 3, 100}};
  // The quotient is cut, not rounded, so 2 of 3 gives 66. A total of zero or less gives 0, which
  // also avoids dividing by zero.
  for (const Case& c : cases) {
    {
      // The inner block ends the hold before the getter is called. The mutex is not recursive, so
      // a getter that takes it on this same thread could not go on.
      std::lock_guard<std::mutex> hold(sky->progressLock);
      sky->progressPosition = c.done;
      sky->progressMaximum = c.total;
    }
    EXPECT_EQ(sky->get_ProgressPercent(&percent), S_OK);
    EXPECT_EQ(percent, c.expected) << c.done << " / " << c.total;
  }
}

// A cook's worker thread moves the counters under the progress lock while
// the host reads the percentage: every reading is one of the states written.
TEST_F(Auxiliary, ProgressPercentReadsWhileAWorkerWrites) {
  std::thread worker([this] {
    for (int i = 0; i < 2000; ++i) {
      std::lock_guard<std::mutex> hold(sky->progressLock);
      // Position and maximum change under one hold, so a reader meets 1 of 3 or 3 of 3, that is 33
      // or 100. The 0 also allowed below is the state before the first write.
      sky->progressPosition = i % 2 == 0 ? 1 : 3;
      sky->progressMaximum = 3;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    LONG percent = -1;
    sky->get_ProgressPercent(&percent);
    EXPECT_TRUE(percent == 0 || percent == 33 || percent == 100) << percent;
  }
  worker.join();
  LONG percent = -1;
  sky->get_ProgressPercent(&percent);
  // The last round is i = 1999, an odd number, so the position ends at 3 of 3. Joining first makes
  // this reading certain.
  EXPECT_EQ(percent, 100);
}

// A member's record moves into the group's record; one without a group
// leaves nothing (it belonged to none).
TEST_F(Auxiliary, AttachLayerToGroupMovesTheMembersRecord) {
  auto layer = [] {
    ILayer* made = nullptr;
    PlinCreateInstance(CLSID_RasterLayer, nullptr, CLSCTX_INPROC_SERVER, ILayer::kIID,
                       reinterpret_cast<void**>(&made));
    return made;
  };
  ILayer* groupA = layer();
  ILayer* groupB = layer();
  ILayer* member = layer();
  ILayer* stranger = layer();
  ASSERT_NE(stranger, nullptr);
  LayerInfo* a = AddRecord(groupA);
  LayerInfo* b = AddRecord(groupB);
  LayerInfo* m = AddRecord(member);

  EXPECT_EQ(sky->AttachLayerToGroup(nullptr, member), E_POINTER);
  EXPECT_EQ(sky->AttachLayerToGroup(groupA, nullptr), E_POINTER);
  // A member without a record gives S_FALSE and changes nothing, whereas a group without one,
  // further down, still gives S_OK and takes the member out of its old group.
  EXPECT_EQ(sky->AttachLayerToGroup(groupA, stranger), S_FALSE);  // no record of it

  EXPECT_EQ(sky->AttachLayerToGroup(groupA, member), S_OK);  // from no group
  EXPECT_EQ(m->parent, a);
  ASSERT_EQ(a->children.GetCount(), 1);
  // The move has to keep both sides in step: the member's parent changes, the old group loses the
  // child and the new one gains it.
  EXPECT_EQ(sky->AttachLayerToGroup(groupB, member), S_OK);
  EXPECT_EQ(m->parent, b);
  EXPECT_EQ(a->children.GetCount(), 0);
  EXPECT_EQ(b->children.GetCount(), 1);
  EXPECT_EQ(sky->AttachLayerToGroup(stranger, member), S_OK);  // a group not shown: no group
  EXPECT_EQ(m->parent, nullptr);
  EXPECT_EQ(b->children.GetCount(), 0);
  for (ILayer* l : {groupA, groupB, member, stranger}) l->Release();
}

TEST_F(Auxiliary, DirectDrawIsAskedOnlyForServiceLayers) {
  // Preset to the opposite of the expected answer, so the VARIANT_FALSE below must have been
  // written by the call.
  VARIANT_BOOL supported = VARIANT_TRUE;
  ILayer* plain = nullptr;
  PlinCreateInstance(CLSID_RasterLayer, nullptr, CLSCTX_INPROC_SERVER, ILayer::kIID, reinterpret_cast<void**>(&plain));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(sky->SupportsDirectDrawForLayer(nullptr, &supported), E_POINTER);
  EXPECT_EQ(sky->SupportsDirectDrawForLayer(plain, nullptr), E_POINTER);
  EXPECT_EQ(sky->SupportsDirectDrawForLayer(plain, &supported), S_OK);
  EXPECT_EQ(supported, VARIANT_FALSE);
  EXPECT_EQ(static_cast<ISimpleSkyvaneImpl*>(sky)->SupportsDirectDraw(nullptr), E_POINTER);
  plain->Release();
}

// The tile texture suffix: compressed textures when the option says so,
// else 16-bit textures where OpenGL 1.2 is known, 24-bit ones without it.
TEST_F(Auxiliary, TextureFormatSuffixFromTheOptionAndTheGLVersion) {
  nimbrel::om::SetGraphicsSettingsForTests(true, 1);
  // Makes a new display for each question, because a display keeps the suffix it first worked out
  // and would not notice a later change of the settings.
  auto suffixOf = [] {
    auto* display = new Skyvane();
    String suffix;
    SimpleSkyvane::GetTextureFormatSuffix(display, &suffix);
    String again;
    SimpleSkyvane::GetTextureFormatSuffix(display, &again);
    EXPECT_EQ(again.ToUtf8(), suffix.ToUtf8());  // worked out once
    display->GetNonDelegatingUnknown()->Release();
    return suffix.ToUtf8();
  };
  EXPECT_EQ(suffixOf(), ".ddt");
  nimbrel::om::SetGraphicsSettingsForTests(false, 1);
  // The configuration belongs to the process, so an earlier test may already have read it. The
  // suffix for an unknown version can be checked only while there is none.
  if (GlConfigurationHelper::Instance() == nullptr) {
    EXPECT_EQ(suffixOf(), ".888");  // no configuration read yet
  }
  // With a display's hidden context current the configuration is read.
  ASSERT_TRUE(sky->serverGLContext.EnsureCurrent());
  ASSERT_NE(GlConfigurationHelper::Initialize(), nullptr);
  EXPECT_EQ(suffixOf(), ".555");  // llvmpipe has OpenGL 1.2 and more
  // Puts back the values set at the start of the test, because the graphics settings outlast it.
  nimbrel::om::SetGraphicsSettingsForTests(true, 1);
}

}  // namespace
