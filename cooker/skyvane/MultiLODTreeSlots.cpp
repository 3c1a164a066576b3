// The display's IMultiLODTree callbacks: node storage forwarded to the
// multi-LOD tree handler, progress and cancellation, command routing and
// per-feature leaf output.
#include <cmath>
#include <cstring>

#include "cooker/CookValues.h"
#include "display/ISkyvaneLayers2.h"
#include "cooker/skyvane/CookEntry.h"
#include "display/SimpleSkyvane.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "framework/ComHelpers.h"
#include "platform/arborell/LayerDrawWrapper.h"
#include "platform/com/Bstr.h"
#include "platform/com/Guid.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerDrawDelegate.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/opengl/GL.h"

using velmar::ComPtr;

// Serves as the display's side of a cook: one group of methods forwards node data, layers and
// settings to the multi-LOD handler, another passes progress to the cancel tracker, and a third
// routes text commands. Handler() can be null, and the methods that need it answer that either
// with E_UNEXPECTED or by doing nothing and returning S_OK. SelectCurrentLODRoot and
// ResetNodeCount set the wkid by which CountLeafNode decides how to scale sizes, so they belong
// before leaf counting. Progress fields are shared under progressLock, which is let go before the
// tracker is called.
MLT::MLT_Handler* SimpleSkyvane::Handler() const { return multiLODHandler; }

void SimpleSkyvane::ReleaseCookState() {
  // Pointers are nulled and counts zeroed along with what they describe, so a second call finds
  // nothing to release and free gets null, which it accepts.
  for (IUnknown** held : {&geographicReference, &globalIdClass, &auxiliaryObject}) {
    if (*held != nullptr) (*held)->Release();
    *held = nullptr;
  }
  free(groupingList);
  groupingList = nullptr;
  groupingListBytes = 0;
  free(chainList);
  chainList = nullptr;
  chainListEntries = 0;
}

// ---- layer drawing delegates: the wrapper class is the tree library's ----

namespace {

// A new wrapper holding delegate (null: none); null when it cannot be made.
ILayerDrawWrapper* NewLayerDrawWrapper(IUnknown* delegate, IUnknown* layer, HRESULT* hr) {
  MLT::RegisterLayerDrawWrapper();
  ILayerDrawWrapper* wrapper = nullptr;
  *hr = PlinCreateInstance(CLSID_LayerDrawWrapper, nullptr, CLSCTX_ALL, ILayerDrawWrapper::kIID,
                           reinterpret_cast<void**>(&wrapper));
  if (FAILED(*hr) || wrapper == nullptr) return nullptr;
  *hr = wrapper->putref_Delegate(delegate);
  if (layer != nullptr) {
    IFeatureLayer* feature = nullptr;
    ILayerDrawWrapperLayer* owner = nullptr;
    layer->QueryInterface(IFeatureLayer::kIID, reinterpret_cast<void**>(&feature));
    if (SUCCEEDED(wrapper->QueryInterface(ILayerDrawWrapperLayer::kIID, reinterpret_cast<void**>(&owner))) &&
        owner != nullptr) {
      owner->putref_Layer(feature);
      owner->Release();
    }
    if (feature != nullptr) feature->Release();
  }
  if (FAILED(*hr)) {
    wrapper->Release();
    return nullptr;
  }
  return wrapper;
}

HRESULT InstallDrawDelegate(ILayerDrawDelegates* holder, ILayerDrawWrapper* wrapper) {
  ILayerDrawDelegate* delegate = nullptr;
  HRESULT hr = wrapper->QueryInterface(ILayerDrawDelegate::kIID, reinterpret_cast<void**>(&delegate));
  if (SUCCEEDED(hr) && delegate != nullptr) {
    hr = holder->putref_DrawDelegate(delegate);
    delegate->Release();
  }
  return hr;
}

}  // namespace

HRESULT SimpleSkyvane::WrapLayerDrawObject(IUnknown* layer) {
  if (layer == nullptr) return E_POINTER;
  ComPtr<ILayerDrawDelegates> holder(layer);
  if (!holder) return E_NOINTERFACE;
  // 1, 2: a delegate that is already a wrapper stays.
  ComPtr<IUnknown> current;
  holder->get_DrawDelegate(&current);
  // Without this test a second call would put a wrapper around the first one.
  if (current && ComPtr<ILayerDrawWrapper>(current.GetInterfacePtr())) return S_OK;
  // 3 to 5.
  HRESULT hr = S_OK;
  ILayerDrawWrapper* wrapper = NewLayerDrawWrapper(current.GetInterfacePtr(), layer, &hr);
  if (wrapper == nullptr) return FAILED(hr) ? hr : E_FAIL;
  hr = InstallDrawDelegate(holder.GetInterfacePtr(), wrapper);
  wrapper->Release();
  return hr;
}

HRESULT SimpleSkyvane::ResetLayerDrawObject(IUnknown* layer) {
  if (layer == nullptr) return E_POINTER;
  ComPtr<ILayerDrawDelegates> holder(layer);
  HRESULT hr = E_NOINTERFACE;
  if (holder) {
    // Installs an empty wrapper, with no delegate and no layer, in place of whatever delegate the
    // layer holds now.
    ILayerDrawWrapper* wrapper = NewLayerDrawWrapper(nullptr, nullptr, &hr);
    if (wrapper != nullptr) {
      hr = InstallDrawDelegate(holder.GetInterfacePtr(), wrapper);
      wrapper->Release();
    }
  }
  // The scan's draw has returned: its last feature's leaves are written and
  // the recording ends.
  if (MLT::MLT_Handler* h = Handler(); h != nullptr && h->IsRecording()) h->PostRecord(true);
  return hr;
}

// ---- forwarders ----

HRESULT SimpleSkyvane::AttachLODNode(MLT::SphereNode* node) {
  return Handler() != nullptr ? Handler()->AttachLODNode(node) : E_UNEXPECTED;
}

HRESULT SimpleSkyvane::GetLODNode(int64_t id, MLT::SphereNode** node) {
  if (node == nullptr) return E_POINTER;
  *node = Handler() != nullptr ? Handler()->GetLODNode(id) : nullptr;
  // A missing handler and an unknown id look alike: null node and S_FALSE. SUCCEEDED accepts
  // S_FALSE, so callers have to compare with S_OK or test the node.
  return *node != nullptr ? S_OK : S_FALSE;
}

HRESULT SimpleSkyvane::SetLevelThreshold(LONG level, double threshold) {
  if (Handler() != nullptr) Handler()->SetLevelThreshold(level, threshold);
  return S_OK;
}

HRESULT SimpleSkyvane::NormalizeLODNodes(LONG value) {
  if (Handler() != nullptr) Handler()->NormalizeLODNodes(value);
  return S_OK;
}

HRESULT SimpleSkyvane::SaveMultiLODData(BSTR path) {
  if (Handler() == nullptr) return E_UNEXPECTED;
  Handler()->PostRecord(false);
  return Handler()->SaveMultiLODData(path);
}

HRESULT SimpleSkyvane::LoadMultiLODData(BSTR path) {
  return Handler() != nullptr ? Handler()->LoadMultiLODData(path) : E_UNEXPECTED;
}

HRESULT SimpleSkyvane::SelectCurrentLODRoot(BSTR treeName, IUnknown* featureLayer, IUnknown* cancelTracker,
                                            VARIANT_BOOL flag) {
  MLT::MLT_Handler* h = Handler();
  if (h == nullptr) return E_UNEXPECTED;
  // The extension arrives with a reference that is released at the end of this block. A layer
  // without one leaves wkid, outputWKT and the handler's settings as they were.
  if (IUnknown* extension = GetLayerSceneExtension(featureLayer)) {
    if (ComPtr<ILayerCacheSettings> settings{extension}) {
      LONG option = 0;
      settings->get_TextureCompressionMode(&option);
      // Type 5 needs option 4 or a handler with ddsFlag set; otherwise it is 3. A failed read
      // leaves option at 0, so ddsFlag alone decides then.
      h->SetTextureCompressionType(option == 4 || h->ddsFlag != 0 ? 5 : 3);
    }
    if (ComPtr<ILayerOverlaySource> scene{extension}) {
      SHORT unit = 0;
      scene->get_UnitSphereOption(&unit);
      h->SetUnitSphereOption(unit);
      LONG code = 0;
      scene->get_OutputSpatialReferenceCode(&code);
      wkid = code;
      h->SetOutputEPSGcode(code);
      BSTR text = nullptr;
      scene->get_OutputWKT(&text);
      // Takes a copy because the BSTR is freed on the next line; null text counts as empty.
      outputWKT = String(text != nullptr ? static_cast<const char16_t*>(text) : u"");
      SysFreeString(text);
      h->SetOutputWKT(outputWKT.c_str());
      // Writes back the handler's own outputCoordinateSystem rather than code, so the extension
      // ends up with the value the handler holds.
      scene->put_OutputSpatialReferenceCode(h->outputCoordinateSystem);
    }
    extension->Release();
  }
  return h->SelectCurrentLODRoot(treeName, featureLayer, cancelTracker, flag != 0);
}

HRESULT SimpleSkyvane::ResetNodeCount(IUnknown* featureClass) {
  MLT::MLT_Handler* h = Handler();
  ComPtr<IFeatureClass> fc(featureClass);
  if (!fc) return featureClass == nullptr ? E_POINTER : E_INVALIDARG;
  if (h == nullptr) return E_UNEXPECTED;
  LONGLONG total = 0;
  const HRESULT hr = fc->FeatureCount(nullptr, &total);
  if (FAILED(hr)) return hr;
  // FeatureCount is 64-bit while the handler is given an int, so 3000000000, above 2147483647, is
  // logged and refused instead of being cut to a wrong number.
  if (total < INT32_MIN || total > INT32_MAX) {
    LogCountConversionError(total);
    return static_cast<HRESULT>(0x80040959);
  }
  int count = static_cast<int>(total);
  MLT::MLT_CookerContext* ctx = h->GetCookerContext();
  // The context can only lower the count: with 500 features in the class, a context value of 200
  // gives 200, while 0 or 800 leaves 500.
  if (ctx != nullptr && ctx->featureCount > 0 && ctx->featureCount < count) count = ctx->featureCount;
  wkid = h->outputCoordinateSystem;
  // The output reference from the handler's text or code.
  ComPtr<IUnknown> out;
  ComPtr<ISpatialReferenceFactory3> factory(CLSID_SpatialReferenceEnvironment);
  // Fills out and leaves it null on failure. Text takes precedence over wkid: if the handler has
  // text that cannot be parsed, the code is not tried.
  auto build = [&]() {
    if (!factory) return;
    if (!h->GetOutputWKT().IsEmpty()) {
      BSTR text = SysAllocString(h->GetOutputWKT().c_str());
      ComPtr<ISpatialReferenceFromText> fromText(factory);
      ISpatialReference* made = nullptr;
      if (fromText && SUCCEEDED(fromText->CreateFromText(text, &made)) && made != nullptr) {
        out = made;
        made->Release();
      }
      SysFreeString(text);
      return;
    }
    ISpatialReference* made = nullptr;
    if (SUCCEEDED(factory->CreateSpatialReference(wkid, &made)) && made != nullptr) {
      // A negative verticalWkid means no vertical system. When creating one fails, the horizontal
      // reference is still used.
      if (verticalWkid >= 0) {
        IVerticalCoordinateSystem* vcs = nullptr;
        ComPtr<IPCSVertical> pv(made);
        if (pv && SUCCEEDED(factory->CreateVerticalCoordinateSystem(verticalWkid, &vcs)) && vcs != nullptr) {
          pv->putref_VerticalCoordinateSystem(vcs);
          vcs->Release();
        }
      }
      out = made;
      made->Release();
    }
  };
  // Has to come before the choice below, which tests whether out exists.
  if (cooker::IsGeographicCode(wkid)) build();
  ComPtr<IUnknown> in;
  if (ComPtr<ILayerExtentSource> source{featureClass}) {
    ISpatialReference* sr = nullptr;
    if (SUCCEEDED(source->get_SpatialReference(&sr)) && sr != nullptr) {
      in = sr;
      sr->Release();
    }
  }
  // Up to here out is built just for a geographic wkid, so cookEntryFlag matters for those codes
  // alone and makes input and output the same. With the flag at 0, a geographic wkid keeps the
  // class's own reference as in. For other codes, 0 copies in to out and a nonzero code builds out
  // from the handler.
  if (cookEntryFlag != 0 && out) {
    in = out;
  } else if (!cooker::IsGeographicCode(wkid)) {
    if (wkid == 0) {
      out = in;
    } else {
      build();
    }
  }
  return h->ResetNodeCount(count, in, out, 1.0);
}

HRESULT SimpleSkyvane::Clear(VARIANT_BOOL reinitialise) {
  if (Handler() == nullptr) return S_OK;
  // No class of this program answers the host-test interface.
  Handler()->Clear(false);
  if (reinitialise != 0) Handler()->Init(true);
  return S_OK;
}

// ---- progress and cancellation ----

namespace {

// Outside the progress lock: hands the tracker's progressor to update and
// back to the tracker, then asks whether to go on; a stop sets the cancel
// byte.
template <class Update>
void TellTracker(MLT::MLT_Handler* h, Update update) {
  IUnknown* tracker = h != nullptr ? h->GetCancelTracker() : nullptr;
  ComPtr<ITrackCancel> t(tracker);
  // Also covers a null handler, since tracker is then null; past this line h can be used untested.
  if (!t) return;
  IUnknown* progressor = nullptr;
  t->get_Progressor(&progressor);
  update(progressor);
  t->putref_Progressor(progressor);
  if (progressor != nullptr) progressor->Release();
  if (!cooker::TrackerSaysGoOn(tracker)) h->GetCancelHolder()->SetCancelled();
}

}  // namespace

HRESULT SimpleSkyvane::SetProgressPosition(LONG position, LONG maximum) {
  LONG storedMaximum = 0;
  {
    // Held for the fields alone. std::mutex is not recursive, so a tracker that called back into a
    // progress setter under the lock would block on its own thread.
    std::lock_guard<std::mutex> hold(progressLock);
    progressMaximum = maximum == 1 ? 2 : maximum;
    storedMaximum = progressMaximum;
    // Summed in 64 bits so that a large maximum cannot overflow. With maximum 10 and
    // progressItemCount 5 the limit is 14: position 20 is stored as 14 and -3 as 0.
    const int64_t limit = int64_t{progressMaximum} + progressItemCount - 1;
    progressPosition = position < 0 ? 0 : static_cast<LONG>(std::min<int64_t>(position, limit));
    if (progressState > 100 && position < maximum) progressState = -1;
    redrawPending.store(1);
  }
  TellTracker(Handler(), [&](IUnknown* progressor) {
    if (ComPtr<IStepProgressor> step{progressor}) {
      LONG current = 0, lo = 0, hi = 0;
      step->get_Position(&current);
      step->get_MinRange(&lo);
      step->get_MaxRange(&hi);
      if (hi != storedMaximum) step->put_MaxRange(storedMaximum);
      step->put_Position(position);
    }
  });
  return S_OK;
}

HRESULT SimpleSkyvane::SetProgressMessage(BSTR text, LONG itemCount) {
  String copy;
  {
    std::lock_guard<std::mutex> hold(progressLock);
    // Takes part in the limit that SetProgressPosition computes, so a new count takes effect with
    // the next position.
    progressItemCount = itemCount;
    progressMessage = messagePrefix;
    progressMessage += String(text != nullptr ? static_cast<const char16_t*>(text) : u"");
    copy = progressMessage;
  }
  TellTracker(Handler(), [&](IUnknown* progressor) {
    if (ComPtr<IProgressor> p{progressor}) {
      BSTR message = SysAllocString(copy.c_str());
      p->put_Message(message);
      SysFreeString(message);
      // With the range at 0, the next SetProgressPosition with a nonzero maximum sees a difference
      // and sets the range anew.
      if (ComPtr<IStepProgressor> step{progressor}) step->put_MaxRange(0);
    }
  });
  return S_OK;
}

HRESULT SimpleSkyvane::get_Cancelled(VARIANT_BOOL* cancelled) {
  // Only the low byte counts: 0x100 reads as not cancelled. The answer is given twice, and the
  // S_FALSE for not cancelled still passes SUCCEEDED.
  const bool set = (cancelledField & 0xFF) != 0;
  if (cancelled != nullptr) *cancelled = set ? VARIANT_TRUE : VARIANT_FALSE;
  return set ? S_OK : S_FALSE;
}

HRESULT SimpleSkyvane::GetNullObject(IUnknown** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  return S_OK;
}

HRESULT SimpleSkyvane::SetTransparency(IUnknown* object, LONG transparency) {
  if (Handler() != nullptr) Handler()->SetTransparency(object, transparency);
  return S_OK;
}

HRESULT SimpleSkyvane::MLTNop18() { return S_OK; }

HRESULT SimpleSkyvane::Cancel() {
  // Sets the flag of CookAbortFlag(), not the cancelledField that get_Cancelled reads. Relaxed
  // order is enough for a bare flag but publishes no other data to the thread that sees it.
  cooker::CookAbortFlag().store(1, std::memory_order_relaxed);
  return S_OK;
}

// ---- drawing state ----

HRESULT SimpleSkyvane::BeginWireframe(float lineWidth, float pointSize) {
  // Saves texture, lighting, polygon and line state on the attribute stack, which EndWireframe
  // pops; the two calls must be paired on the same current GL context.
  glPushAttrib(GL_TEXTURE_BIT | GL_LIGHTING_BIT | GL_POLYGON_BIT | GL_LINE_BIT);
  glDisable(GL_TEXTURE_2D);
  glDisable(GL_LIGHTING);
  glColor4ub(0, 255, 255, 255);
  glLineWidth(lineWidth);
  glPointSize(pointSize);
  glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
  return S_OK;
}

HRESULT SimpleSkyvane::EndWireframe() {
  glPopAttrib();
  return S_OK;
}

// ---- layers ----

HRESULT SimpleSkyvane::AddMultiLODLayer(IUnknown* layer, IUnknown* properties3D, IUnknown* sceneNode) {
  // The layer records carry no multi-LOD marker yet; the handler keeps the layer.
  if (Handler() != nullptr) Handler()->AddLayer(layer, properties3D, sceneNode);
  return S_OK;
}

// Gives the first extension that answers ILayerGlobeProperties, as that interface and with a
// reference the caller must release. Null means no extension list or no match.
IUnknown* SimpleSkyvane::GetLayerSceneExtension(IUnknown* layer) {
  ComPtr<ILayerExtensions> extensions(layer);
  if (!extensions) return nullptr;
  LONG count = 0;
  extensions->get_ExtensionCount(&count);
  for (LONG i = 0; i < count; ++i) {
    IUnknown* extension = nullptr;
    if (FAILED(extensions->get_Extension(i, &extension)) || extension == nullptr) continue;
    ILayerGlobeProperties* props = nullptr;
    const bool hit = SUCCEEDED(extension->QueryInterface(__uuidof(ILayerGlobeProperties),
                                                         reinterpret_cast<void**>(&props))) && props != nullptr;
    extension->Release();
    if (hit) return props;
  }
  return nullptr;
}

namespace {

// The layer's visibility through the display's layer interface when the
// display answers it and has it built, else on the layer itself.
void SetLayerVisible(SimpleSkyvane* display, ILayer* layer, bool visible) {
  const VARIANT_BOOL v = visible ? VARIANT_TRUE : VARIANT_FALSE;
  ISkyvaneLayers2* layers = nullptr;
  if (SUCCEEDED(display->QueryInterface(__uuidof(ISkyvaneLayers2), reinterpret_cast<void**>(&layers))) &&
      layers != nullptr) {
    const HRESULT hr = layers->put_LayerVisible(layer, v);
    layers->Release();
    if (SUCCEEDED(hr)) return;
  }
  layer->put_Visible(v);
}

}  // namespace

HRESULT SimpleSkyvane::ShowLayer(IUnknown* layer) {
  ComPtr<ILayer> l(layer);
  if (!l) return layer == nullptr ? E_POINTER : E_INVALIDARG;
  VARIANT_BOOL visible = VARIANT_TRUE;
  l->get_Visible(&visible);
  // visible starts as true, so a failed read changes nothing and gives 0. A return of 1 tells the
  // caller that this call switched the layer on.
  if (visible != 0) return 0;
  SetLayerVisible(this, l, true);
  return 1;
}

HRESULT SimpleSkyvane::HideLayer(IUnknown* layer) {
  ComPtr<ILayer> l(layer);
  if (!l) return layer == nullptr ? E_POINTER : E_INVALIDARG;
  SetLayerVisible(this, l, false);
  return 0;
}

// ---- node data ----

HRESULT SimpleSkyvane::GetLODNodeSizes(int64_t id, LONG* meshSize, LONG* textureSize, LONG* regionsSize,
                                       LONG* regionIDsSize, MLT::SphereNode** node) {
  return Handler() != nullptr ? Handler()->GetLODNodeSizes(id, meshSize, textureSize, regionsSize, regionIDsSize, node)
                              : E_UNEXPECTED;
}
// Without a handler, size and data are not written, so callers should set them beforehand.
#define NIMBREL_NODE_DATA_GETTER(name)                                           \
  HRESULT SimpleSkyvane::name(int64_t id, LONG* size, const uint8_t** data) {    \
    return Handler() != nullptr ? Handler()->name(id, size, data) : E_UNEXPECTED; \
  }
#define NIMBREL_NODE_DATA_SETTER(name)                                           \
  HRESULT SimpleSkyvane::name(int64_t id, LONG size, const uint8_t* data) {      \
    return Handler() != nullptr ? Handler()->name(id, size, data) : E_UNEXPECTED; \
  }
NIMBREL_NODE_DATA_GETTER(GetLODNodeMeshData)
NIMBREL_NODE_DATA_GETTER(GetLODNodeTextureData)
NIMBREL_NODE_DATA_GETTER(GetLODNodeRegionsData)
NIMBREL_NODE_DATA_GETTER(GetLODNodeRegionIDsData)
NIMBREL_NODE_DATA_SETTER(SetLODNodeMeshData)
NIMBREL_NODE_DATA_SETTER(SetLODNodeTextureData)
NIMBREL_NODE_DATA_SETTER(SetLODNodeRegionsData)
NIMBREL_NODE_DATA_SETTER(SetLODNodeRegionIDsData)
NIMBREL_NODE_DATA_SETTER(SetLODNodeTextureDataDDS)
#undef NIMBREL_NODE_DATA_GETTER
#undef NIMBREL_NODE_DATA_SETTER

HRESULT SimpleSkyvane::SetMLTDataWriter(MLT::MLT_DataReadWriter* writer) {
  if (Handler() != nullptr) Handler()->SetMLTDataWriter(writer);
  return S_OK;
}

HRESULT SimpleSkyvane::SetSceneLayerJSON(BSTR name, IUnknown* json) {
  if (Handler() != nullptr) Handler()->SetSceneLayerJSON(name, json);
  return S_OK;
}

HRESULT SimpleSkyvane::GetSceneLayerJSON(BSTR name, IUnknown** json) {
  // Cleared first because the result is S_OK in each case; the pointer is what tells whether JSON
  // was found.
  if (json != nullptr) *json = nullptr;
  if (Handler() != nullptr && json != nullptr) Handler()->GetSceneLayerJSON(name, json);
  return S_OK;
}

// ---- texture encoders (cooker/skyvane/TextureEncoders.cpp) ----

HRESULT SimpleSkyvane::ConvertNodeTextureToDDS(int64_t id) {
  LONG size = 0;
  const uint8_t* data = nullptr;
  HRESULT hr = CompressTextureDXT(id, &size, &data);
  // A store happens when there are bytes, and its result replaces the encoder's; with nothing to
  // store the encoder's result is returned.
  if (size >= 1 && data != nullptr) hr = SetLODNodeTextureDataDDS(id, size, data);
  return hr;
}

// ---- commands ----

HRESULT SimpleSkyvane::put_PrintingExportingFlag(SHORT value) {
  printingExportingFlag = value;
  // The same switch makes the texture files standard DDS files.
  standardDdsOutput = value != 0 ? 1 : 0;
  return 0;
}

HRESULT SimpleSkyvane::ConvertTextureFile(const String& path) {
  lastConvertedPath = path;
  ++convertCount;
  return static_cast<ISimpleSkyvanePriv*>(this)->ConvertToDDT(path.c_str());
}

// Tries three routes in order: an uploadfile command, a plain path when the printing flag or
// inProcess is set, then the helper process. S_FALSE means none of them took the command.
HRESULT SimpleSkyvane::ProcessCommand(BSTR command, SHORT inProcess) {
  const String text(command != nullptr ? static_cast<const char16_t*>(command) : u"");
  bool keyword = false;
  String path;
  const std::u16string_view all = text.View();
  size_t at = 0;
  while (at < all.size()) {
    // find gives npos after the last separator, and min turns it into the text's end; at then
    // becomes size + 1 and the loop stops. Empty tokens are skipped.
    const size_t end = std::min(all.find(u'~', at), all.size());
    if (end > at) {
      const String token(all.substr(at, end - at));
      if (token.EqualsNoCase(u"uploadfile")) {
        keyword = true;
      } else if (keyword) {
        // Pieces are joined without the separator: "uploadfile~/data/~a.dds" gives "/data/a.dds".
        // Tokens ahead of the keyword are dropped.
        path += token;
      }
    }
    at = end + 1;
  }
  if (keyword) {
    textureSuffixDecided = 0;
    // InitGLExtensions below needs a current context, so one is made when the thread has none;
    // without a handler the window passed is null.
    if (wglGetCurrentContext() == nullptr) {
      HWND window = Handler() != nullptr ? Handler()->GetCookerContextWindow() : nullptr;
      serverGLContext.MakeCurrent(window);
    }
    // Stays set after this call, so later commands without the keyword are taken as paths by the
    // next branch until the flag is put to 0.
    put_PrintingExportingFlag(-1);
    static_cast<ISimpleSkyvanePriv*>(this)->InitGLExtensions();
    return ConvertTextureFile(path);
  }
  if (printingExportingFlag != 0 || inProcess != 0) {
    put_PrintingExportingFlag(-1);
    return ConvertTextureFile(text);
  }
  if (HelperProcessLink::HasChild(&helperLinks[0])) {
    HelperProcessLink::SendCommand(&helperLinks[0], text);
    HelperProcessLink::PollReply(&helperLinks[0], true);
    return S_OK;
  }
  return S_FALSE;
}

// ---- leaves ----

HRESULT SimpleSkyvane::CountLeafNode(float size, int64_t* count) {
  MLT::MLT_CookerContext* ctx = Handler() != nullptr ? Handler()->GetCookerContext() : nullptr;
  if (ctx == nullptr) return E_UNEXPECTED;
  // A geographic size is scaled by the radius: 0.001 with a globeRadius of 6378137 adds 6378.137.
  // The sign is kept, so a negative size takes back an earlier leaf.
  ctx->runningSum += cooker::IsGeographicCode(wkid) ? size * globeRadius : size;
  // Unscaled sizes 4, 6 and -4 add 6 to runningSum and leave the counts one higher. Zero steps
  // down, as negative sizes do.
  const int step = size > 0 ? 1 : -1;
  ctx->sampleCount += step;
  ctx->leafCount += step;
  ctx->featureCount += step;
  if (count != nullptr) *count = ctx->sampleCount;
  return S_OK;
}
